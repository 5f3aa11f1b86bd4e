// The records of the trace listing and the trace detail: one trace aggregated over its events
// (`TraceSummary`), a page of them (`TraceListPage`), and one trace read back whole
// (`TraceDetail` with its `TraceComponentRow` list, its model calls and its
// `TraceEnvelopeRefs`). All are only written: compact, members in declaration order, every member
// present (absent values and non-finite numbers as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/schema/codecs.hpp"
#include "persist/schema/events.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/vuv/types/cursor.hpp"
#include "persist/vuv/types/codecs.hpp"
#include "persist/vuv/types/llm_call_row.hpp"

namespace dadur_persist::vuv::list::traces {

using dadur_base::rfc3339::Instant;
using types::TraceLlmCallRow;
using types::cursor::TraceCursor;

struct TraceSummary {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_role;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  Instant started_at;
  Instant completed_at;
  schema::TraceLevel trace_level = schema::TraceLevel::Generic;
  std::string schema_version;
  bool signature_verified = false;
  std::optional<std::string> cognitive_state;
  std::optional<std::string> thought_type;
  std::optional<std::int32_t> thought_depth;
  std::optional<double> csdma_plausibility_score;
  std::optional<double> dsdma_domain_alignment;
  std::optional<std::string> dsdma_domain;
  std::optional<double> idma_k_eff;
  std::optional<double> idma_correlation_risk;
  std::optional<bool> idma_fragility_flag;
  std::optional<std::string> idma_phase;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;
  bool operator==(const TraceSummary&) const = default;
};

inline auto json_record(dadur_base::json::Tag<TraceSummary>) {
  using dadur_base::json::field;
  using S = TraceSummary;
  return dadur_base::json::record<S>(
      "TraceSummary", field("trace_id", &S::trace_id), field("thought_id", &S::thought_id),
      field("task_id", &S::task_id).write_null(), field("agent_id_hash", &S::agent_id_hash),
      field("agent_name", &S::agent_name).write_null(), field("agent_role", &S::agent_role).write_null(),
      field("deployment_domain", &S::deployment_domain).write_null(),
      field("deployment_type", &S::deployment_type).write_null(),
      field("started_at", &S::started_at).with<types::UtcInstantCodec>(),
      field("completed_at", &S::completed_at).with<types::UtcInstantCodec>(), field("trace_level", &S::trace_level),
      field("schema_version", &S::schema_version), field("signature_verified", &S::signature_verified),
      field("cognitive_state", &S::cognitive_state).write_null(), field("thought_type", &S::thought_type).write_null(),
      field("thought_depth", &S::thought_depth).write_null(),
      field("csdma_plausibility_score", &S::csdma_plausibility_score).with<types::PyFloatCodec>().write_null(),
      field("dsdma_domain_alignment", &S::dsdma_domain_alignment).with<types::PyFloatCodec>().write_null(),
      field("dsdma_domain", &S::dsdma_domain).write_null(), field("idma_k_eff", &S::idma_k_eff).with<types::PyFloatCodec>().write_null(),
      field("idma_correlation_risk", &S::idma_correlation_risk).with<types::PyFloatCodec>().write_null(),
      field("idma_fragility_flag", &S::idma_fragility_flag).write_null(),
      field("idma_phase", &S::idma_phase).write_null(), field("conscience_passed", &S::conscience_passed).write_null(),
      field("action_was_overridden", &S::action_was_overridden).write_null(),
      field("entropy_passed", &S::entropy_passed).write_null(),
      field("coherence_passed", &S::coherence_passed).write_null(),
      field("optimization_veto_passed", &S::optimization_veto_passed).write_null(),
      field("epistemic_humility_passed", &S::epistemic_humility_passed).write_null(),
      field("selected_action", &S::selected_action).write_null(),
      field("action_success", &S::action_success).write_null(), field("llm_calls", &S::llm_calls).write_null(),
      field("tokens_total", &S::tokens_total).write_null(), field("cost_usd", &S::cost_usd).with<types::PyFloatCodec>().write_null());
}

// Newest first; next_cursor null on the last page.
struct TraceListPage {
  std::vector<TraceSummary> items;
  std::optional<TraceCursor> next_cursor;
};

inline auto json_record(dadur_base::json::Tag<TraceListPage>) {
  using dadur_base::json::field;
  return dadur_base::json::record<TraceListPage>("TraceListPage", field("items", &TraceListPage::items),
                                                 field("next_cursor", &TraceListPage::next_cursor).write_null());
}

// The part of a stored event row that the detail shows.
struct TraceComponentRow {
  std::optional<std::string> step_point;
  schema::ReasoningEventType event_type = schema::ReasoningEventType::Unknown;
  std::uint32_t attempt_index = 0;
  Instant ts;
  dadur_base::json::Object payload;  // written with its keys in ascending order at every level
};

inline auto json_record(dadur_base::json::Tag<TraceComponentRow>) {
  using dadur_base::json::field;
  using C = TraceComponentRow;
  return dadur_base::json::record<C>("TraceComponentRow", field("step_point", &C::step_point).write_null(),
                                     field("event_type", &C::event_type), field("attempt_index", &C::attempt_index),
                                     field("ts", &C::ts), field("payload", &C::payload));
}

// The signature and scrub references of the trace's earliest event row.
struct TraceEnvelopeRefs {
  std::string signature;
  std::string signature_key_id;  // the row's signing_key_id
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<Instant> scrub_timestamp;
  bool pii_scrubbed = false;
};

inline auto json_record(dadur_base::json::Tag<TraceEnvelopeRefs>) {
  using dadur_base::json::field;
  using E = TraceEnvelopeRefs;
  return dadur_base::json::record<E>(
      "TraceEnvelopeRefs", field("signature", &E::signature), field("signature_key_id", &E::signature_key_id),
      field("original_content_hash", &E::original_content_hash).write_null(),
      field("scrub_signature", &E::scrub_signature).write_null(), field("scrub_key_id", &E::scrub_key_id).write_null(),
      field("scrub_timestamp", &E::scrub_timestamp).write_null(), field("pii_scrubbed", &E::pii_scrubbed));
}

// One trace whole: its summary, its event rows and model calls in ascending time, and the
// references of its earliest event row. Only written.
struct TraceDetail {
  TraceSummary summary;
  std::vector<TraceComponentRow> components;
  std::vector<TraceLlmCallRow> llm_calls;
  TraceEnvelopeRefs envelope;
};

inline auto json_record(dadur_base::json::Tag<TraceDetail>) {
  using dadur_base::json::field;
  using D = TraceDetail;
  return dadur_base::json::record<D>("TraceDetail", field("summary", &D::summary),
                                     field("components", &D::components),
                                     field("llm_calls", &D::llm_calls).with<types::LlmCallRowsCodec>(),
                                     field("envelope", &D::envelope));
}

}  // namespace dadur_persist::vuv::list::traces

namespace dadur_persist::vuv {
using list::traces::TraceDetail;
using list::traces::TraceListPage;
using list::traces::TraceSummary;
}
