// The SQLite row decoders of the trace tables: one result row of an event read (select list
// trace_rows::TRACE_EVENT_COLUMNS) or of a model-call read (trace_rows::TRACE_LLM_CALL_COLUMNS)
// back into its row type. Columns are found by name; the failures are the row-read failures of
// persist/store/sqlite/connection.hpp, which name the column by its position in the result, and
// which the calling read wraps into its own store error.
//
// Event rows: `event_type`, `trace_level` and `verification_source` must be one of their exact
// wire texts; `attempt_index` must lie in 0..4294967295; `payload` must be a JSON object; `ts`
// and `scrub_timestamp` must read as date-times (RFC 3339, or SQLite's own UTC forms); the
// flags are INTEGER (0 false, anything else true); NULL in a required column fails.
// Model-call rows: `status` must be one of the six status texts; a `parent_event_type` text
// that names no event type reads as UNKNOWN, and an attempt index outside 0..4294967295 as 0.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "persist/store/sqlite/connection.hpp"
#include "persist/store/types.hpp"

namespace dadur_persist::store::sqlite {

std::expected<std::pair<std::int64_t, TraceEventRow>, SqliteError> sqlite_row_to_event_row(const Statement& row);

std::expected<TraceLlmCallRow, SqliteError> sqlite_row_to_llm_call_row(const Statement& row);

}  // namespace dadur_persist::store::sqlite
