#include "persist/store/erasure.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/src/log.hpp"

namespace dadur_persist::store::erasure {

std::string new_event_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

dadur_base::json::Value trace_erasure_detail(std::string_view agent_id_hash, const backend::TraceErasureReport& report) {
  return dadur_base::json::Object{
      {"agent_id_hash", dadur_base::json::Value(agent_id_hash)},
      {"detection_events_tombstoned", dadur_base::json::Value(report.detection_events_tombstoned)},
      {"trace_events", dadur_base::json::Value(report.trace_events)},
      {"trace_llm_calls", dadur_base::json::Value(report.trace_llm_calls)},
  };
}

void log_kept_shared(std::string_view operation, std::string_view audit_event_id, std::uint64_t shared_trace_ids,
                     std::uint64_t llm_calls_kept, std::uint64_t detection_events_kept) {
  if (shared_trace_ids == 0) return;
  dadur_base::log::warn("dadur_persist::store", "erasure left rows whose trace id another agent also carries",
                        {{"operation", operation},
                         {"audit_event_id", audit_event_id},
                         {"shared_trace_ids", shared_trace_ids},
                         {"trace_llm_calls_kept", llm_calls_kept},
                         {"detection_events_kept", detection_events_kept}});
}

void log_key_kept(std::uint64_t revocations_kept) {
  if (revocations_kept == 0) return;
  dadur_base::log::warn("dadur_persist::store",
                        "key row kept: it revoked or signed revocations of other keys, which must stay in force",
                        {{"federation_revocations_kept", revocations_kept}});
}

}  // namespace dadur_persist::store::erasure
