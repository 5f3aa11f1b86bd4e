#include "persist/store/trace_rows.hpp"

#include "base/src/json/write.hpp"

namespace dadur_persist::store::trace_rows {

AuditColumns audit_columns(const TraceEventRow& row) {
  AuditColumns out;
  if (row.event_type != schema::ReasoningEventType::ActionResult || row.payload.empty()) return out;
  if (const auto* n = row.payload.find("audit_sequence_number"); n != nullptr && n->is_number()) {
    // as_i64 reads the received text: 7.0 and 1e1 are not integers, 2^63 is out of range.
    out.sequence_number = n->as_i64();
  }
  if (const auto* h = row.payload.find("audit_entry_hash")) {
    if (auto text = h->as_string()) out.entry_hash = std::string(*text);
  }
  if (const auto* s = row.payload.find("audit_signature")) {
    if (auto text = s->as_string()) out.signature = std::string(*text);
  }
  return out;
}

std::string payload_text(const TraceEventRow& row) {
  std::string out;
  dadur_base::json::write_object(out, row.payload);
  return out;
}

backend::InsertCounts insert_counts(std::size_t given, std::uint64_t inserted) {
  return backend::InsertCounts{inserted, given > inserted ? given - inserted : 0};
}

std::vector<const TraceLlmCallRow*> pointers(std::span<const TraceLlmCallRow> rows) {
  std::vector<const TraceLlmCallRow*> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(&r);
  return out;
}

std::vector<const TraceLlmCallRow*> calls_of_new_events(const decompose::Decomposed& rows,
                                                        const std::vector<bool>& inserted) {
  std::vector<const TraceLlmCallRow*> calls;
  for (std::size_t j = 0; j < rows.llm_calls.size(); ++j) {
    if (inserted[rows.llm_call_events[j]]) calls.push_back(&rows.llm_calls[j]);
  }
  return calls;
}

}  // namespace dadur_persist::store::trace_rows
