// The JSON forms of the trace batch records for the JSON layer's record machinery: include
// this header to embed a batch, a trace or a vocabulary value in a record of your own. The
// records' own entry points (BatchEnvelope::from_json, CompleteTrace::from_json, ...) are in
// envelope.hpp and trace.hpp.
#pragma once

#include <expected>
#include <string>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/schema/events.hpp"
#include "persist/schema/trace.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/schema/version.hpp"
#include "persist/schema/wire_datetime.hpp"

namespace dadur_persist::schema::detail {

namespace json = dadur_base::json;

// A date-time read by the relaxed rule that keeps its offset beside the UTC instant.
struct RelaxedDateTimeCodec {
  static std::expected<dadur_base::rfc3339::DateTime, json::Error> read(json::Reader& r);
  static void write(std::string& out, const dadur_base::rfc3339::DateTime& v);
};

}  // namespace dadur_persist::schema::detail

namespace dadur_base::json {

// Any JSON string, kept by SchemaVersion::parse_lenient.
template <>
struct Codec<dadur_persist::schema::SchemaVersion> {
  static std::expected<dadur_persist::schema::SchemaVersion, Error> read(Reader& r) {
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    return dadur_persist::schema::SchemaVersion::parse_lenient(*s);
  }
  static void write(std::string& out, const dadur_persist::schema::SchemaVersion& v) { write_string(out, v.text()); }
  static Value to_value(const dadur_persist::schema::SchemaVersion& v) { return Value(v.text()); }
};

// A JSON string read strictly as RFC 3339 and kept as received; written back unchanged.
template <>
struct Codec<dadur_persist::schema::WireDateTime> {
  static std::expected<dadur_persist::schema::WireDateTime, Error> read(Reader& r) {
    auto s = r.read_string("a string");
    if (!s) return std::unexpected(s.error());
    auto w = dadur_persist::schema::WireDateTime::parse(std::string(*s));
    if (!w) return std::unexpected(r.fix(Error::custom(std::string(rfc3339::to_string(w.error())))));
    return std::move(*w);
  }
  static void write(std::string& out, const dadur_persist::schema::WireDateTime& v) { write_string(out, v.wire_text()); }
  static Value to_value(const dadur_persist::schema::WireDateTime& v) { return Value(v.wire_text()); }
};

}  // namespace dadur_base::json

namespace dadur_persist::schema::envelope {

inline auto json_enum(dadur_base::json::Tag<TraceLevel>) { return dadur_base::json::enumeration<TraceLevel>(TRACE_LEVEL_NAMES); }

}  // namespace dadur_persist::schema::envelope

namespace dadur_persist::schema::events {

// The open vocabularies: a name outside the list reads as the catch-all.
inline auto json_enum(dadur_base::json::Tag<ComponentType>) {
  return dadur_base::json::enumeration<ComponentType>(COMPONENT_TYPE_NAMES).open(ComponentType::Unknown);
}
inline auto json_enum(dadur_base::json::Tag<ReasoningEventType>) {
  return dadur_base::json::enumeration<ReasoningEventType>(REASONING_EVENT_TYPE_NAMES).open(ReasoningEventType::Unknown);
}

inline auto json_enum(dadur_base::json::Tag<LlmCallStatus>) {
  return dadur_base::json::enumeration<LlmCallStatus>(LLM_CALL_STATUS_NAMES);
}

inline auto json_record(dadur_base::json::Tag<LlmCallSummary>) {
  using dadur_base::json::field;
  using S = LlmCallSummary;
  return dadur_base::json::record<S>(
      "LlmCallSummary", field("handler_name", &S::handler_name), field("service_name", &S::service_name),
      field("timestamp", &S::timestamp).with<detail::RelaxedDateTimeCodec>(), field("duration_ms", &S::duration_ms),
      field("status", &S::status), field("model", &S::model), field("base_url", &S::base_url),
      field("response_model", &S::response_model), field("prompt_tokens", &S::prompt_tokens),
      field("completion_tokens", &S::completion_tokens), field("prompt_bytes", &S::prompt_bytes),
      field("completion_bytes", &S::completion_bytes), field("cost_usd", &S::cost_usd),
      field("error_class", &S::error_class), field("attempt_count", &S::attempt_count),
      field("retry_count", &S::retry_count), field("attempt_index", &S::attempt_index),
      field("parent_event_type", &S::parent_event_type), field("parent_attempt_index", &S::parent_attempt_index),
      field("prompt_hash", &S::prompt_hash), field("prompt", &S::prompt), field("response_text", &S::response_text));
}

}  // namespace dadur_persist::schema::events

namespace dadur_persist::schema::trace {

inline auto json_record(dadur_base::json::Tag<DeploymentProfile>) {
  using dadur_base::json::field;
  using P = DeploymentProfile;
  return dadur_base::json::record<P>(
      "DeploymentProfile", field("agent_role", &P::agent_role), field("agent_template", &P::agent_template),
      field("deployment_domain", &P::deployment_domain), field("deployment_type", &P::deployment_type),
      field("deployment_region", &P::deployment_region).positional_required().write_null(),
      field("deployment_trust_mode", &P::deployment_trust_mode));
}

inline auto json_record(dadur_base::json::Tag<TraceComponent>) {
  using dadur_base::json::field;
  using C = TraceComponent;
  return dadur_base::json::record<C>(
      "TraceComponent", field("component_type", &C::component_type), field("event_type", &C::event_type),
      field("timestamp", &C::timestamp), field("data", &C::data),
      field("agent_id_hash", &C::agent_id_hash));
}

// A cohort_scope of "federation", given or defaulted, is left out when written.
inline auto json_record(dadur_base::json::Tag<CompleteTrace>) {
  using dadur_base::json::field;
  using T = CompleteTrace;
  return dadur_base::json::record<T>(
      "CompleteTrace", field("trace_id", &T::trace_id), field("thought_id", &T::thought_id),
      field("task_id", &T::task_id), field("agent_id_hash", &T::agent_id_hash), field("started_at", &T::started_at),
      field("completed_at", &T::completed_at), field("trace_level", &T::trace_level),
      field("trace_schema_version", &T::trace_schema_version).or_default(),
      field("components", &T::components), field("deployment_profile", &T::deployment_profile),
      field("cohort_scope", &T::cohort_scope)
          .or_default(&default_trace_cohort_scope)
          .skip_when([](const std::string& scope) { return scope == DEFAULT_TRACE_COHORT_SCOPE; }),
      field("cohort_target_id", &T::cohort_target_id), field("signature", &T::signature),
      field("signature_key_id", &T::signature_key_id), field("signature_ml_dsa_65", &T::signature_ml_dsa_65),
      field("pubkey_ml_dsa_65", &T::pubkey_ml_dsa_65), field("pqc_key_id", &T::pqc_key_id));
}

}  // namespace dadur_persist::schema::trace

namespace dadur_persist::schema::envelope {

inline auto json_record(dadur_base::json::Tag<CorrelationMetadata>) {
  using dadur_base::json::field;
  using M = CorrelationMetadata;
  return dadur_base::json::record<M>(
      "CorrelationMetadata", field("deployment_region", &M::deployment_region),
      field("deployment_type", &M::deployment_type), field("agent_role", &M::agent_role),
      field("agent_template", &M::agent_template), field("user_location", &M::user_location),
      field("user_timezone", &M::user_timezone), field("user_latitude", &M::user_latitude),
      field("user_longitude", &M::user_longitude));
}

// Messages name the event kind "BatchEvent::CompleteTrace".
inline auto json_record(dadur_base::json::Tag<CompleteTraceEvent>) {
  using dadur_base::json::field;
  return dadur_base::json::record<CompleteTraceEvent>("CompleteTrace", field("trace", &CompleteTraceEvent::trace),
                                                      field("trace_level", &CompleteTraceEvent::trace_level));
}

inline auto json_variant(dadur_base::json::Tag<BatchEvent>) {
  return dadur_base::json::internally_tagged<BatchEvent>("BatchEvent", "event_type", {"complete_trace"});
}

inline auto json_record(dadur_base::json::Tag<BatchEnvelope>) {
  using dadur_base::json::field;
  using B = BatchEnvelope;
  return dadur_base::json::record<B>(
      "BatchEnvelope", field("events", &B::events), field("batch_timestamp", &B::batch_timestamp),
      field("consent_timestamp", &B::consent_timestamp), field("trace_level", &B::trace_level),
      field("trace_schema_version", &B::trace_schema_version).or_default(),
      field("correlation_metadata", &B::correlation_metadata));
}

}  // namespace dadur_persist::schema::envelope
