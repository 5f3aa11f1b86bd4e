// The features of one trace: the cohort axes the agent declared, when each reasoning step
// happened, how much context it weighed, which models it used, the whole data of six step
// components, a cost figure and a token count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::pipeline::extract::features {

using dadur_base::rfc3339::Instant;

struct DeclaredCohortAxes {
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;

  bool operator==(const DeclaredCohortAxes&) const = default;
};

// UTC instants of nanosecond resolution.
struct StepTimestamps {
  std::optional<Instant> thought_start;
  std::optional<Instant> snapshot;
  std::optional<Instant> dma_results;
  std::optional<Instant> aspdma;
  std::optional<Instant> idma;
  std::optional<Instant> tsaspdma;
  std::optional<Instant> conscience;
  std::optional<Instant> action_result;

  bool operator==(const StepTimestamps&) const = default;
};

struct ObservationWeights {
  std::optional<std::uint32_t> memory_count;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::uint32_t> conversation_turns;
  std::optional<std::uint32_t> alternatives_considered;
  std::optional<std::uint32_t> conscience_checks_count;

  bool operator==(const ObservationWeights&) const = default;
};

// The class of model that produced a trace: Unknown, or Named with the model's name.
struct ModelClass {
  std::optional<std::string> named;

  static ModelClass unknown() { return {}; }
  static ModelClass named_model(std::string name) { return {std::move(name)}; }
  bool is_unknown() const { return !named.has_value(); }

  bool operator==(const ModelClass&) const = default;
};

struct Features {
  DeclaredCohortAxes declared;
  StepTimestamps step_timestamps;
  ObservationWeights observation_weights;
  std::vector<std::string> models_used;
  // The whole data of up to six step components, by lower-case step name. Kept in key order,
  // which is also the order the text writer lists them in.
  dadur_base::json::Object component_blobs;
  double cost_estimate = 0.0;
  std::uint64_t total_tokens = 0;
  ModelClass model_class;

  bool operator==(const Features&) const = default;
};

// JSON form: one object with every key always written, records in declared order, absent
// values as null, date-times in UTC with "Z", "model_class" as {"kind":"Unknown"} or
// {"kind":"Named","value":"..."}. Read from that object (all eight keys required, any order,
// other keys skipped; within the four sub-records every key optional) or from arrays of the
// values in declared order. json::to_text gives the compact text (the SQLite column, the
// Python methods), json::to_value the in-memory value (the PostgreSQL column), and
// json::from_text / json::from_value read them.
struct ModelClassCodec {
  static std::expected<ModelClass, dadur_base::json::Error> read(dadur_base::json::Reader& reader);
  static void write(std::string& out, const ModelClass& m);
  static dadur_base::json::Value to_value(const ModelClass& m);
};

inline auto json_record(dadur_base::json::Tag<DeclaredCohortAxes>) {
  namespace json = dadur_base::json;
  using D = DeclaredCohortAxes;
  return json::record<D>("DeclaredCohortAxes",
                         json::field("agent_role", &D::agent_role).write_null().positional_required(),
                         json::field("agent_template", &D::agent_template).write_null().positional_required(),
                         json::field("deployment_domain", &D::deployment_domain).write_null().positional_required(),
                         json::field("deployment_type", &D::deployment_type).write_null().positional_required(),
                         json::field("deployment_region", &D::deployment_region).write_null().positional_required(),
                         json::field("deployment_trust_mode", &D::deployment_trust_mode).write_null().positional_required());
}

inline auto json_record(dadur_base::json::Tag<StepTimestamps>) {
  namespace json = dadur_base::json;
  using S = StepTimestamps;
  return json::record<S>("StepTimestamps", json::field("thought_start", &S::thought_start).write_null().positional_required(),
                         json::field("snapshot", &S::snapshot).write_null().positional_required(),
                         json::field("dma_results", &S::dma_results).write_null().positional_required(),
                         json::field("aspdma", &S::aspdma).write_null().positional_required(),
                         json::field("idma", &S::idma).write_null().positional_required(),
                         json::field("tsaspdma", &S::tsaspdma).write_null().positional_required(),
                         json::field("conscience", &S::conscience).write_null().positional_required(),
                         json::field("action_result", &S::action_result).write_null().positional_required());
}

inline auto json_record(dadur_base::json::Tag<ObservationWeights>) {
  namespace json = dadur_base::json;
  using W = ObservationWeights;
  return json::record<W>(
      "ObservationWeights", json::field("memory_count", &W::memory_count).write_null().positional_required(),
      json::field("context_tokens", &W::context_tokens).write_null().positional_required(),
      json::field("conversation_turns", &W::conversation_turns).write_null().positional_required(),
      json::field("alternatives_considered", &W::alternatives_considered).write_null().positional_required(),
      json::field("conscience_checks_count", &W::conscience_checks_count).write_null().positional_required());
}

inline auto json_record(dadur_base::json::Tag<Features>) {
  namespace json = dadur_base::json;
  return json::record<Features>(
      "Features", json::field("declared", &Features::declared), json::field("step_timestamps", &Features::step_timestamps),
      json::field("observation_weights", &Features::observation_weights),
      json::field("models_used", &Features::models_used),
      json::field("component_blobs", &Features::component_blobs),
      json::field("cost_estimate", &Features::cost_estimate), json::field("total_tokens", &Features::total_tokens),
      json::field("model_class", &Features::model_class).with<ModelClassCodec>());
}

}  // namespace dadur_persist::pipeline::extract::features
