// What both back ends share about writing and reading the trace tables: the column lists of
// the event and model-call statements, how many rows one PostgreSQL statement can carry, the
// three audit columns that an event row's payload yields, and the counts and model-call rows of
// a batch write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persist/store/backend.hpp"
#include "persist/store/types.hpp"

namespace dadur_persist::store::trace_rows {

// The 39 columns an event insert writes, in statement (and binding) order.
inline constexpr std::string_view TRACE_EVENT_INSERT_COLUMNS =
    "trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";
inline constexpr int TRACE_EVENT_INSERT_COLUMN_COUNT = 39;

// The deduplication key of `trace_events` (its unique index trace_events_dedup).
inline constexpr std::string_view TRACE_EVENT_DEDUP_KEY =
    "agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts";

// The select list of the event reads: event_id, then the 39 written columns. The row decoders
// find columns by name, so a column reaches them only once it is listed here; SQLite decode
// failures name a column by its 0-based position in this list.
inline constexpr std::string_view TRACE_EVENT_COLUMNS =
    "event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";

// The 26 columns of a model-call row, in field order: the insert's column list and the reads'
// select list alike.
inline constexpr std::string_view TRACE_LLM_CALL_COLUMNS =
    "trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts, "
    "duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, prompt, "
    "response_text";
inline constexpr int TRACE_LLM_CALL_COLUMN_COUNT = 26;

// A PostgreSQL statement carries at most 65,535 bound parameters (the protocol counts them in
// 16 bits), so a batch is written in statements of at most this many rows, all inside the one
// transaction of the call.
inline constexpr std::size_t POSTGRES_MAX_PARAMETERS = 65535;
inline constexpr std::size_t EVENT_ROWS_PER_STATEMENT = POSTGRES_MAX_PARAMETERS / TRACE_EVENT_INSERT_COLUMN_COUNT;
inline constexpr std::size_t LLM_CALL_ROWS_PER_STATEMENT = POSTGRES_MAX_PARAMETERS / TRACE_LLM_CALL_COLUMN_COUNT;
static_assert(EVENT_ROWS_PER_STATEMENT == 1680 && LLM_CALL_ROWS_PER_STATEMENT == 2520);

// The largest value a PostgreSQL INT column holds; the unsigned attempt indexes above it are
// refused there before anything is sent.
inline constexpr std::uint32_t POSTGRES_INT_MAX = 2147483647;

// The audit columns of an event row. Only an ACTION_RESULT row with a non-empty payload has
// any: `audit_sequence_number` when the payload's member of that name is a JSON integer
// (digits, optional minus, no fraction or exponent) within the signed 64-bit range;
// `audit_entry_hash` and `audit_signature` when their members are JSON strings. Anything else
// leaves the column NULL.
struct AuditColumns {
  std::optional<std::int64_t> sequence_number;
  std::optional<std::string> entry_hash;
  std::optional<std::string> signature;
};
AuditColumns audit_columns(const TraceEventRow& row);

// The compact JSON text of a payload: members in key order, numbers in their received text.
std::string payload_text(const TraceEventRow& row);

// The counts of an event insert that stored `inserted` of `given` rows.
backend::InsertCounts insert_counts(std::size_t given, std::uint64_t inserted);

// The model-call rows given, by address.
std::vector<const TraceLlmCallRow*> pointers(std::span<const TraceLlmCallRow> rows);

// The model-call rows of a batch whose LLM_CALL event row the batch write stored as new
// (`inserted`, by position in `rows.events`), in batch order.
std::vector<const TraceLlmCallRow*> calls_of_new_events(const decompose::Decomposed& rows,
                                                        const std::vector<bool>& inserted);

}  // namespace dadur_persist::store::trace_rows
