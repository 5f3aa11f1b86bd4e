// The row types both back ends share: one row of the model-call table (`TraceLlmCallRow`),
// where a stored trace's signatures were checked (`VerificationSource`), and the outcome of
// registering an agent's trace-signing key (`KeyRegistrationOutcome`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/rfc3339.hpp"
#include "persist/schema/events.hpp"

namespace dadur_persist::store::types {

enum class VerificationSource : std::uint8_t {
  Persist,  // "persist": this node verified the trace's signatures at ingest
  Edge,     // "edge": the networking edge verified them before handing the trace over
};

// "persist" or "edge"; nothing for any other text (other capitalisations and the empty text
// included).
std::optional<VerificationSource> verification_source_from_wire_str(std::string_view text);
std::string_view wire_str(VerificationSource source);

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
using types::TraceLlmCallRow;
using types::VerificationSource;
}  // namespace dadur_persist::store
