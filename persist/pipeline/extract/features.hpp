// The features of one trace: the cohort axes the agent declared, when each reasoning step
// happened, how much context it weighed, which models it used, the whole data of six step
// components, a cost figure and a token count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace dadur_persist::pipeline::extract::features
