// The row types both back ends share: one row of the model-call table (`TraceLlmCallRow`),
// where a stored trace's signatures were checked (`VerificationSource`), and the outcome of
// registering an agent's trace-signing key (`KeyRegistrationOutcome`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/schema/events.hpp"
#include "persist/schema/trace_level.hpp"

namespace dadur_persist::store::types {

enum class VerificationSource : std::uint8_t {
  Persist,  // "persist": this node verified the trace's signatures at ingest
  Edge,     // "edge": the networking edge verified them before handing the trace over
};

// "persist" or "edge"; nothing for any other text (other capitalisations and the empty text
// included).
std::optional<VerificationSource> verification_source_from_wire_str(std::string_view text);
std::string_view wire_str(VerificationSource source);

// One reasoning event of one trace: one row of `trace_events`, each field written to and read
// from the column of its name. The row's `event_id` is the database's: reads return it beside
// the row. The three audit columns are not fields: inserts take them from `payload`.
struct TraceEventRow {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::string> step_point;
  schema::ReasoningEventType event_type = schema::ReasoningEventType::Unknown;
  std::uint32_t attempt_index = 0;  // the PostgreSQL column is a signed INT: at most 2147483647 there
  dadur_base::rfc3339::Instant ts;
  std::optional<std::string> agent_name;
  std::string agent_id_hash;
  std::optional<std::string> cognitive_state;
  schema::TraceLevel trace_level = schema::TraceLevel::Generic;
  dadur_base::json::Object payload;
  std::optional<std::int32_t> cost_llm_calls;
  std::optional<std::int32_t> cost_tokens;
  std::optional<double> cost_usd;
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;
  std::string schema_version;
  bool pii_scrubbed = false;
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<dadur_base::rfc3339::Instant> scrub_timestamp;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  VerificationSource verification_source = VerificationSource::Persist;
  std::string cohort_scope = "federation";
  std::optional<std::string> cohort_target_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;

  bool operator==(const TraceEventRow&) const = default;
};

// One model call made inside a reasoning event: one row of `trace_llm_calls` (its `call_id` is
// the database's and not a field). Fields in declaration order, which is also the order of the
// JSON form and of the insert.
struct TraceLlmCallRow {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> parent_event_id;
  schema::ReasoningEventType parent_event_type = schema::ReasoningEventType::Unknown;
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t attempt_index = 0;
  dadur_base::rfc3339::Instant ts;
  double duration_ms = 0;
  std::string handler_name;
  std::string service_name;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  schema::LlmCallStatus status = schema::LlmCallStatus::Ok;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;

  bool operator==(const TraceLlmCallRow&) const = default;

  // The JSON object with the 26 members in declaration order: absent optionals as null, the two
  // enumerations as their wire names, floats in shortest round-trip form (null when not
  // finite), `ts` as RFC 3339 UTC with "Z" and a 3, 6 or 9 digit fraction only when not zero.
  void write_json(std::string& out) const;
  std::string to_json() const;
};

// The outcome of registering an agent's Ed25519 trace-signing key in `roriri_public_keys`.
struct Registered {};
struct AlreadyRegistered {};
struct RotationCollision {
  std::string existing_key_fingerprint;  // lowercase hex SHA-256 of the key text already stored
};
using KeyRegistrationOutcome = std::variant<Registered, AlreadyRegistered, RotationCollision>;

// "registered", "already_registered" or "rotation_collision".
std::string_view status_text(const KeyRegistrationOutcome& outcome);

// `inserted`: the registering insert added a row; `stored`: the key text held for the key id
// (absent when none was found); `submitted`: the text being registered. Texts are compared byte
// for byte, never decoded.
KeyRegistrationOutcome classify_key_registration(bool inserted, const std::optional<std::string>& stored,
                                                 std::string_view submitted);

}  // namespace dadur_persist::store::types

namespace dadur_persist::store {
using types::KeyRegistrationOutcome;
using types::TraceEventRow;
using types::TraceLlmCallRow;
using types::VerificationSource;
}  // namespace dadur_persist::store
