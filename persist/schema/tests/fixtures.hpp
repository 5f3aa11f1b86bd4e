// Small JSON documents shared by the schema tests.
#pragma once

#include <string>
#include <string_view>

namespace dadur_persist::schema::testing {

inline std::string component_json(std::string_view data = R"({"k":1})", std::string_view event_type = "THOUGHT_START") {
  return std::string(R"({"component_type":"observation","event_type":")") + std::string(event_type) +
         R"(","timestamp":"2025-03-01T10:00:00.120+01:00","data":)" + std::string(data) + "}";
}

inline std::string profile_json() {
  return R"({"agent_role":"assistant","agent_template":"default","deployment_domain":"general",)"
         R"("deployment_type":"cloud","deployment_region":"eu","deployment_trust_mode":"strict"})";
}

// A trace with the required members; `extra` is spliced in before the signature members
// (start it with a comma).
inline std::string trace_json(std::string_view extra = "", std::string_view version = "2.7.0",
                              std::string_view components = "") {
  std::string comps = components.empty() ? "[" + component_json() + "]" : std::string(components);
  return std::string(R"({"trace_id":"tr-1","thought_id":"th-1","agent_id_hash":"abc",)"
                     R"("started_at":"2025-03-01T10:00:00Z","completed_at":"2025-03-01t10:00:01.5z",)"
                     R"("trace_level":"generic","trace_schema_version":")") +
         std::string(version) + R"(","components":)" + comps + std::string(extra) +
         R"(,"signature":"c2ln","signature_key_id":"agent-abcdefghij"})";
}

inline std::string event_json(std::string_view trace) {
  return std::string(R"({"event_type":"complete_trace","trace":)") + std::string(trace) + R"(,"trace_level":"detailed"})";
}

// A batch around `events` (a JSON array text); `extra` is spliced in after the trace level.
inline std::string batch_json(std::string_view events, std::string_view version = "2.7.0", std::string_view extra = "") {
  return std::string(R"({"events":)") + std::string(events) +
         R"(,"batch_timestamp":"2025-03-01T10:00:00Z","consent_timestamp":"2025-03-01 09:00:00 UTC",)"
         R"("trace_level":"full_traces","trace_schema_version":")" +
         std::string(version) + "\"" + std::string(extra) + "}";
}

inline std::string one_event_batch(std::string_view trace_version = "2.7.0", std::string_view batch_version = "2.7.0") {
  return batch_json("[" + event_json(trace_json("", trace_version)) + "]", batch_version);
}

// `depth` nested arrays, the innermost holding `inner` (empty for an empty array).
inline std::string nested_arrays(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace dadur_persist::schema::testing
