#include "persist/store/decompose.hpp"

#include <utility>

#include "base/src/json/value.hpp"
#include "base/src/result.hpp"
#include "persist/schema/schema.hpp"
#include "persist/schema/trace.hpp"

namespace dadur_persist::store::decompose {

namespace {

namespace json = dadur_base::json;
using schema::ReasoningEventType;
using schema::trace::CompleteTrace;
using schema::trace::TraceComponent;

Error schema_error(schema::Error e) { return Error{Error::Schema{WrappedError(std::move(e))}}; }

// The JSON kind as the type-mismatch failure names it.
std::string_view kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "bool";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "null";
}

// The component's attempt index: 0 when absent under the lenient rules; 0..1024 otherwise.
Result<std::uint32_t> attempt_index(const TraceComponent& component, bool strict) {
  const json::Value* value = component.data.find("attempt_index");
  if (value == nullptr) {
    if (strict) return std::unexpected(schema_error(schema::MissingField{"attempt_index"}));
    return 0u;
  }
  const std::optional<std::int64_t> n = value->as_i64();
  if (!n) return std::unexpected(schema_error(schema::FieldTypeMismatch{"attempt_index", "integer", kind_name(*value)}));
  if (*n < 0) return std::unexpected(schema_error(schema::NegativeAttemptIndex{*n}));
  if (*n > MAX_ATTEMPT_INDEX) {
    return std::unexpected(schema_error(schema::AttemptIndexOutOfRange{*n, MAX_ATTEMPT_INDEX}));
  }
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

void Decomposed::append(Decomposed other) {
  const std::size_t offset = events.size();
  events.insert(events.end(), std::make_move_iterator(other.events.begin()), std::make_move_iterator(other.events.end()));
  llm_calls.insert(llm_calls.end(), std::make_move_iterator(other.llm_calls.begin()),
                   std::make_move_iterator(other.llm_calls.end()));
  for (std::size_t link : other.llm_call_events) llm_call_events.push_back(offset + link);
}

std::optional<std::string> pluck_string_from_first(std::span<const TraceComponent> components, std::string_view key) {
  for (const auto& c : components) {
    if (const json::Value* v = c.data.find(key)) {
      if (auto text = v->as_string()) return std::string(*text);
    }
  }
  return std::nullopt;
}

Result<Decomposed> decompose(const CompleteTrace& trace) {
  const std::optional<std::string> agent_name = pluck_string_from_first(trace.components, "agent_name");
  const std::optional<std::string> cognitive_state = pluck_string_from_first(trace.components, "cognitive_state");
  const auto& profile = trace.deployment_profile;
  const bool strict = trace.trace_schema_version.text() == schema::version::SCHEMA_VERSION_2_7_9;

  Decomposed out;
  out.events.reserve(trace.components.size());
  for (const auto& component : trace.components) {
    const std::uint32_t attempt = DADUR_TRY(attempt_index(component, strict));
    const schema::CostSummary cost = component.cost_summary();

    TraceEventRow row;
    row.trace_id = trace.trace_id;
    row.thought_id = trace.thought_id;
    row.task_id = trace.task_id;
    if (const json::Value* step = component.data.find("step_point")) {
      if (auto text = step->as_string()) row.step_point = std::string(*text);
    }
    row.event_type = component.event_type;
    row.attempt_index = attempt;
    row.ts = component.timestamp.instant();
    row.agent_name = agent_name;
    row.agent_id_hash = trace.agent_id_hash;
    row.cognitive_state = cognitive_state;
    row.trace_level = trace.trace_level;
    row.payload = component.data;
    row.cost_llm_calls = cost.llm_calls;
    row.cost_tokens = cost.tokens_total;
    row.cost_usd = cost.cost_usd;
    row.signature = trace.signature;
    row.signing_key_id = trace.signature_key_id;
    row.signature_verified = true;
    row.schema_version = std::string(trace.trace_schema_version.text());
    row.pii_scrubbed = false;
    if (profile) {
      row.agent_role = profile->agent_role;
      row.agent_template = profile->agent_template;
      row.deployment_domain = profile->deployment_domain;
      row.deployment_type = profile->deployment_type;
      row.deployment_region = profile->deployment_region;
      row.deployment_trust_mode = profile->deployment_trust_mode;
    }
    row.verification_source = VerificationSource::Persist;
    row.cohort_scope = trace.cohort_scope;
    row.cohort_target_id = trace.cohort_target_id;
    row.signature_ml_dsa_65 = trace.signature_ml_dsa_65;
    row.pubkey_ml_dsa_65 = trace.pubkey_ml_dsa_65;
    row.pqc_key_id = trace.pqc_key_id;
    out.events.push_back(std::move(row));

    if (component.event_type != ReasoningEventType::LlmCall) continue;

    auto summary = schema::LlmCallSummary::from_value(json::Value(component.data));
    if (!summary) return std::unexpected(schema_error(schema::JsonError{summary.error().to_string()}));
    if (strict && !summary->parent_event_type) {
      return std::unexpected(schema_error(schema::MissingField{"data.parent_event_type"}));
    }
    if (strict && !summary->parent_attempt_index) {
      return std::unexpected(schema_error(schema::MissingField{"data.parent_attempt_index"}));
    }
    TraceLlmCallRow call;
    call.trace_id = trace.trace_id;
    call.thought_id = trace.thought_id;
    call.task_id = trace.task_id;
    call.parent_event_type = summary->parent_event_type.value_or(component.event_type);
    call.parent_attempt_index = summary->parent_attempt_index.value_or(attempt);
    call.attempt_index = summary->attempt_index;
    call.ts = summary->timestamp ? summary->timestamp->instant : component.timestamp.instant();
    call.duration_ms = summary->duration_ms;
    call.handler_name = std::move(summary->handler_name);
    call.service_name = std::move(summary->service_name);
    call.model = std::move(summary->model);
    call.base_url = std::move(summary->base_url);
    call.response_model = std::move(summary->response_model);
    call.prompt_tokens = summary->prompt_tokens;
    call.completion_tokens = summary->completion_tokens;
    call.prompt_bytes = summary->prompt_bytes;
    call.completion_bytes = summary->completion_bytes;
    call.cost_usd = summary->cost_usd;
    call.status = summary->status;
    call.error_class = std::move(summary->error_class);
    call.attempt_count = summary->attempt_count;
    call.retry_count = summary->retry_count;
    call.prompt_hash = std::move(summary->prompt_hash);
    call.prompt = std::move(summary->prompt);
    call.response_text = std::move(summary->response_text);
    out.llm_calls.push_back(std::move(call));
    out.llm_call_events.push_back(out.events.size() - 1);
  }
  return out;
}

}  // namespace dadur_persist::store::decompose
