// What the two erasures share across dialects: the audit event that records a trace erasure,
// and the log line for rows left because another agent carries the same trace id.
//
// Model-call rows and detection events carry a trace id but no agent, and trace ids are unique
// only per agent. A model-call row therefore goes with an erased agent when its
// `parent_event_id` names one of the erased event rows, or, when it has none, when its trace id
// is carried by the erased agent's events and by no other agent's; detection events follow the
// trace-id rule. What stays because its trace id is shared is counted in the report and logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/json/value.hpp"
#include "persist/store/backend.hpp"

namespace dadur_persist::store::erasure {

inline constexpr std::string_view TRACE_ERASURE_KIND = "trace_erasure";

// A fresh random (version 4) UUID in its 36-character lower-case hyphenated form.
std::string new_event_id();

// The audit event's detail: {"agent_id_hash", "detection_events_tombstoned", "trace_events",
// "trace_llm_calls"} with the report's counts (members in name order, as the value keeps them).
dadur_base::json::Value trace_erasure_detail(std::string_view agent_id_hash, const backend::TraceErasureReport& report);

// Logs (WARN) what an erasure left because other agents carry the same trace ids; nothing
// when it left nothing. The agent is named only by the audit event's id, when there is one.
void log_kept_shared(std::string_view operation, std::string_view audit_event_id, std::uint64_t shared_trace_ids,
                     std::uint64_t llm_calls_kept, std::uint64_t detection_events_kept);

// Logs (WARN) that a key row stayed because revocations of other keys refer to it; nothing when
// none did.
void log_key_kept(std::uint64_t revocations_kept);

}  // namespace dadur_persist::store::erasure
