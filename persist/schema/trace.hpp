// The complete trace: an agent's signed record of one thought, with its ordered components and
// its deployment profile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"
#include "persist/schema/events.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/schema/version.hpp"
#include "persist/schema/wire_datetime.hpp"

namespace dadur_persist::schema::trace {

// The cohort scope a trace takes when it names none.
inline constexpr std::string_view DEFAULT_TRACE_COHORT_SCOPE = "federation";

// A new owned "federation".
std::string default_trace_cohort_scope();

// Where and how the agent is deployed. The only member written as null when absent is
// deployment_region, so the profile always has six members in JSON.
struct DeploymentProfile {
  std::string agent_role;
  std::string agent_template;
  std::string deployment_domain;
  std::string deployment_type;
  std::optional<std::string> deployment_region;
  std::string deployment_trust_mode;

  // A JSON object with exactly the six members (deployment_region null when absent).
  dadur_base::json::Value to_value() const;

  friend bool operator==(const DeploymentProfile&, const DeploymentProfile&) = default;
};

// The totals of a thought, taken from an ACTION_RESULT component's data. A figure that is
// missing, of another JSON type or outside the signed 32-bit range is absent.
struct CostSummary {
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;  // "cost_usd", else "cost_cents" / 100

  friend bool operator==(const CostSummary&, const CostSummary&) = default;
};

// One reasoning step of the thought.
struct TraceComponent {
  events::ComponentType component_type = events::ComponentType::Unknown;
  events::ReasoningEventType event_type = events::ReasoningEventType::Unknown;
  WireDateTime timestamp;
  // Free-form payload, members in key order; a key repeated in the input keeps its last value.
  dadur_base::json::Object data;
  std::optional<std::string> agent_id_hash;

  // The figures of an ACTION_RESULT component; all absent for every other event type.
  CostSummary cost_summary() const;

  friend bool operator==(const TraceComponent&, const TraceComponent&) = default;
};

struct CompleteTrace {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  WireDateTime started_at;
  WireDateTime completed_at;
  envelope::TraceLevel trace_level = envelope::TraceLevel::Generic;
  SchemaVersion trace_schema_version;  // "2.7.legacy" when left out
  std::vector<TraceComponent> components;
  std::optional<DeploymentProfile> deployment_profile;
  std::string cohort_scope = std::string(DEFAULT_TRACE_COHORT_SCOPE);
  std::optional<std::string> cohort_target_id;
  std::string signature;
  std::string signature_key_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;

  // Reads one trace document (object or 17-element array form); only whitespace may follow.
  // Failures are the JSON reader's, positioned in the text.
  static std::expected<CompleteTrace, dadur_base::json::Error> from_json(std::string_view text);
  // Reads a trace from parsed JSON: the same rules and result, failures without position.
  static std::expected<CompleteTrace, dadur_base::json::Error> from_value(const dadur_base::json::Value& value);

  // Compact JSON text, members in declaration order; absent optionals and a cohort_scope of
  // "federation" left out, an absent deployment_region written as null.
  std::string to_json() const;
  // The same members as a JSON object (so listed by key when printed).
  dadur_base::json::Value to_value() const;

  friend bool operator==(const CompleteTrace&, const CompleteTrace&) = default;
};

}  // namespace dadur_persist::schema::trace

namespace dadur_persist::schema {
using trace::CompleteTrace;
using trace::CostSummary;
using trace::default_trace_cohort_scope;
using trace::DeploymentProfile;
using trace::TraceComponent;
}  // namespace dadur_persist::schema
