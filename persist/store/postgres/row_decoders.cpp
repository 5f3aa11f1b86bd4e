#include "persist/store/postgres/row_decoders.hpp"

#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/schema/events.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace json = dadur_base::json;
using dadur_base::rfc3339::Instant;

template <typename T>
Result<T> get(const Row& row, const char* column) {
  return safe_get_with<T>(row, column, backend_error);
}

Result<std::uint32_t> non_negative(const Row& row, const char* column, std::string_view message) {
  const std::int32_t v = DADUR_TRY(get<std::int32_t>(row, column));
  if (v < 0) return std::unexpected(backend_error(fmt::format(fmt::runtime(message), v)));
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<std::pair<std::int64_t, TraceEventRow>> pg_row_to_event_row(const Row& row) {
  TraceEventRow r;
  const std::string event_type = DADUR_TRY(get<std::string>(row, "event_type"));
  const auto type = schema::events::from_wire_str<schema::ReasoningEventType>(event_type);
  if (!type) return std::unexpected(backend_error(fmt::format("unknown event_type in trace_events row: {}", event_type)));
  r.event_type = *type;

  const std::string level = DADUR_TRY(get<std::string>(row, "trace_level"));
  const auto known_level = schema::envelope::trace_level_from_wire_str(level);
  if (!known_level) return std::unexpected(backend_error(fmt::format("unknown trace_level: {}", level)));
  r.trace_level = *known_level;

  const std::string source = DADUR_TRY(get<std::string>(row, "verification_source"));
  const auto verified_by = types::verification_source_from_wire_str(source);
  if (!verified_by) {
    return std::unexpected(backend_error(fmt::format("unknown verification_source in trace_events row: {}", source)));
  }
  r.verification_source = *verified_by;

  r.attempt_index =
      DADUR_TRY(non_negative(row, "attempt_index", "attempt_index {} negative \u2014 schema CHECK should have rejected"));

  json::Value payload = DADUR_TRY(get<json::Value>(row, "payload"));
  json::Object* object = payload.as_object();
  if (object == nullptr) {
    return std::unexpected(backend_error(
        fmt::format("payload in trace_events row is not a JSON object: {}", json::to_string(payload.kind()))));
  }
  r.payload = std::move(*object);

  const std::int64_t event_id = DADUR_TRY(get<std::int64_t>(row, "event_id"));
  r.trace_id = DADUR_TRY(get<std::string>(row, "trace_id"));
  r.thought_id = DADUR_TRY(get<std::string>(row, "thought_id"));
  r.task_id = DADUR_TRY(get<std::optional<std::string>>(row, "task_id"));
  r.step_point = DADUR_TRY(get<std::optional<std::string>>(row, "step_point"));
  r.ts = DADUR_TRY(get<Instant>(row, "ts"));
  r.agent_name = DADUR_TRY(get<std::optional<std::string>>(row, "agent_name"));
  r.agent_id_hash = DADUR_TRY(get<std::string>(row, "agent_id_hash"));
  r.cognitive_state = DADUR_TRY(get<std::optional<std::string>>(row, "cognitive_state"));
  r.cost_llm_calls = DADUR_TRY(get<std::optional<std::int32_t>>(row, "cost_llm_calls"));
  r.cost_tokens = DADUR_TRY(get<std::optional<std::int32_t>>(row, "cost_tokens"));
  r.cost_usd = DADUR_TRY(get<std::optional<double>>(row, "cost_usd"));
  r.signature = DADUR_TRY(get<std::string>(row, "signature"));
  r.signing_key_id = DADUR_TRY(get<std::string>(row, "signing_key_id"));
  r.signature_verified = DADUR_TRY(get<bool>(row, "signature_verified"));
  r.schema_version = DADUR_TRY(get<std::string>(row, "schema_version"));
  r.pii_scrubbed = DADUR_TRY(get<bool>(row, "pii_scrubbed"));
  r.original_content_hash = DADUR_TRY(get<std::optional<std::string>>(row, "original_content_hash"));
  r.scrub_signature = DADUR_TRY(get<std::optional<std::string>>(row, "scrub_signature"));
  r.scrub_key_id = DADUR_TRY(get<std::optional<std::string>>(row, "scrub_key_id"));
  r.scrub_timestamp = DADUR_TRY(get<std::optional<Instant>>(row, "scrub_timestamp"));
  r.agent_role = DADUR_TRY(get<std::optional<std::string>>(row, "agent_role"));
  r.agent_template = DADUR_TRY(get<std::optional<std::string>>(row, "agent_template"));
  r.deployment_domain = DADUR_TRY(get<std::optional<std::string>>(row, "deployment_domain"));
  r.deployment_type = DADUR_TRY(get<std::optional<std::string>>(row, "deployment_type"));
  r.deployment_region = DADUR_TRY(get<std::optional<std::string>>(row, "deployment_region"));
  r.deployment_trust_mode = DADUR_TRY(get<std::optional<std::string>>(row, "deployment_trust_mode"));
  r.cohort_scope = DADUR_TRY(get<std::string>(row, "cohort_scope"));
  r.cohort_target_id = DADUR_TRY(get<std::optional<std::string>>(row, "cohort_target_id"));
  r.signature_ml_dsa_65 = DADUR_TRY(get<std::optional<std::string>>(row, "signature_ml_dsa_65"));
  r.pubkey_ml_dsa_65 = DADUR_TRY(get<std::optional<std::string>>(row, "pubkey_ml_dsa_65"));
  r.pqc_key_id = DADUR_TRY(get<std::optional<std::string>>(row, "pqc_key_id"));
  return std::pair{event_id, std::move(r)};
}

Result<TraceLlmCallRow> pg_row_to_llm_call_row(const Row& row) {
  TraceLlmCallRow r;
  const std::string parent = DADUR_TRY(get<std::string>(row, "parent_event_type"));
  const auto parent_type = schema::events::from_wire_str<schema::ReasoningEventType>(parent);
  if (!parent_type) {
    return std::unexpected(backend_error(fmt::format("unknown parent_event_type in trace_llm_calls: {}", parent)));
  }
  r.parent_event_type = *parent_type;

  const std::string status = DADUR_TRY(get<std::string>(row, "status"));
  const auto known = schema::events::from_wire_str<schema::LlmCallStatus>(status);
  if (!known) return std::unexpected(backend_error(fmt::format("unknown llm_call status: {}", status)));
  r.status = *known;

  r.parent_attempt_index = DADUR_TRY(non_negative(row, "parent_attempt_index", "parent_attempt_index {} negative"));
  r.attempt_index = DADUR_TRY(non_negative(row, "attempt_index", "attempt_index {} negative"));

  r.trace_id = DADUR_TRY(get<std::string>(row, "trace_id"));
  r.thought_id = DADUR_TRY(get<std::string>(row, "thought_id"));
  r.task_id = DADUR_TRY(get<std::optional<std::string>>(row, "task_id"));
  r.parent_event_id = DADUR_TRY(get<std::optional<std::int64_t>>(row, "parent_event_id"));
  r.ts = DADUR_TRY(get<Instant>(row, "ts"));
  r.duration_ms = DADUR_TRY(get<double>(row, "duration_ms"));
  r.handler_name = DADUR_TRY(get<std::string>(row, "handler_name"));
  r.service_name = DADUR_TRY(get<std::string>(row, "service_name"));
  r.model = DADUR_TRY(get<std::optional<std::string>>(row, "model"));
  r.base_url = DADUR_TRY(get<std::optional<std::string>>(row, "base_url"));
  r.response_model = DADUR_TRY(get<std::optional<std::string>>(row, "response_model"));
  r.prompt_tokens = DADUR_TRY(get<std::optional<std::int32_t>>(row, "prompt_tokens"));
  r.completion_tokens = DADUR_TRY(get<std::optional<std::int32_t>>(row, "completion_tokens"));
  r.prompt_bytes = DADUR_TRY(get<std::optional<std::int32_t>>(row, "prompt_bytes"));
  r.completion_bytes = DADUR_TRY(get<std::optional<std::int32_t>>(row, "completion_bytes"));
  r.cost_usd = DADUR_TRY(get<std::optional<double>>(row, "cost_usd"));
  r.error_class = DADUR_TRY(get<std::optional<std::string>>(row, "error_class"));
  r.attempt_count = DADUR_TRY(get<std::optional<std::int32_t>>(row, "attempt_count"));
  r.retry_count = DADUR_TRY(get<std::optional<std::int32_t>>(row, "retry_count"));
  r.prompt_hash = DADUR_TRY(get<std::optional<std::string>>(row, "prompt_hash"));
  r.prompt = DADUR_TRY(get<std::optional<std::string>>(row, "prompt"));
  r.response_text = DADUR_TRY(get<std::optional<std::string>>(row, "response_text"));
  return r;
}

}  // namespace dadur_persist::store::postgres
