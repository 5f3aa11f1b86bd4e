// The PostgreSQL row decoders of the trace tables: one result row of an event read (select list
// trace_rows::TRACE_EVENT_COLUMNS) or of a model-call read (trace_rows::TRACE_LLM_CALL_COLUMNS)
// back into its row type. Columns are read by name with safe_get_with; failures are the store
// error's Backend variant with the column reader's "decode column {}: {}" or one of:
//   "unknown event_type in trace_events row: {}"        "unknown trace_level: {}"
//   "unknown verification_source in trace_events row: {}"
//   "attempt_index {} negative — schema CHECK should have rejected"
//   "payload in trace_events row is not a JSON object: {}"  (the JSON kind found)
//   "unknown parent_event_type in trace_llm_calls: {}"  "unknown llm_call status: {}"
//   "parent_attempt_index {} negative"                  "attempt_index {} negative"
#pragma once

#include <cstdint>
#include <utility>

#include "persist/store/error.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/types.hpp"

namespace dadur_persist::store::postgres {

Result<std::pair<std::int64_t, TraceEventRow>> pg_row_to_event_row(const Row& row);

Result<TraceLlmCallRow> pg_row_to_llm_call_row(const Row& row);

}  // namespace dadur_persist::store::postgres
