// The SQLite back end's trace writes: event rows (duplicates skipped by the table's
// deduplication key), model-call rows, and both tables of a batch in one transaction. One
// single-row statement, prepared once per call and run per row, inside "BEGIN DEFERRED" ...
// "COMMIT" under the connection mutex.
#include <fmt/format.h>

#include <vector>

#include "base/src/result.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/trace_rows.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
using backend::InsertCounts;
using backend::TraceBatchCounts;

std::string placeholders(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  return out;
}

const std::string& event_insert_sql() {
  static const std::string sql = fmt::format("INSERT INTO trace_events ({}) VALUES ({}) ON CONFLICT ({}) DO NOTHING",
                                             trace_rows::TRACE_EVENT_INSERT_COLUMNS,
                                             placeholders(trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT),
                                             trace_rows::TRACE_EVENT_DEDUP_KEY);
  return sql;
}

const std::string& llm_call_insert_sql() {
  static const std::string sql = fmt::format("INSERT INTO trace_llm_calls ({}) VALUES ({})",
                                             trace_rows::TRACE_LLM_CALL_COLUMNS,
                                             placeholders(trace_rows::TRACE_LLM_CALL_COLUMN_COUNT));
  return sql;
}

std::string time_text(const rfc3339::Instant& t) {
  return rfc3339::format(t, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero);
}

template <typename I>
Value opt_integer(const std::optional<I>& v) {
  if (!v) return std::monostate{};
  return static_cast<std::int64_t>(*v);
}

Value opt_real(const std::optional<double>& v) {
  if (!v) return std::monostate{};
  return *v;
}

std::int64_t flag(bool b) { return b ? 1 : 0; }

// Binds the 39 values of an event row in statement order.
std::expected<void, SqliteError> bind_event(Statement& stmt, const TraceEventRow& row) {
  const trace_rows::AuditColumns audit = trace_rows::audit_columns(row);
  const Value values[] = {
      row.trace_id,
      row.thought_id,
      opt_text(row.task_id),
      opt_text(row.step_point),
      std::string(schema::events::wire_str(row.event_type)),
      static_cast<std::int64_t>(row.attempt_index),
      time_text(row.ts),
      opt_text(row.agent_name),
      row.agent_id_hash,
      opt_text(row.cognitive_state),
      std::string(schema::envelope::wire_str(row.trace_level)),
      trace_rows::payload_text(row),
      opt_integer(row.cost_llm_calls),
      opt_integer(row.cost_tokens),
      opt_real(row.cost_usd),
      row.signature,
      row.signing_key_id,
      flag(row.signature_verified),
      row.schema_version,
      flag(row.pii_scrubbed),
      opt_integer(audit.sequence_number),
      opt_text(audit.entry_hash),
      opt_text(audit.signature),
      opt_text(row.original_content_hash),
      opt_text(row.scrub_signature),
      opt_text(row.scrub_key_id),
      row.scrub_timestamp ? Value(time_text(*row.scrub_timestamp)) : Value(std::monostate{}),
      opt_text(row.agent_role),
      opt_text(row.agent_template),
      opt_text(row.deployment_domain),
      opt_text(row.deployment_type),
      opt_text(row.deployment_region),
      opt_text(row.deployment_trust_mode),
      std::string(types::wire_str(row.verification_source)),
      row.cohort_scope,
      opt_text(row.cohort_target_id),
      opt_text(row.signature_ml_dsa_65),
      opt_text(row.pubkey_ml_dsa_65),
      opt_text(row.pqc_key_id),
  };
  static_assert(std::size(values) == trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT);
  return bind_all(stmt, values);
}

// Binds the 26 values of a model-call row in field order; both attempt indexes keep their full
// unsigned value.
std::expected<void, SqliteError> bind_llm_call(Statement& stmt, const TraceLlmCallRow& row) {
  const Value values[] = {
      row.trace_id,
      row.thought_id,
      opt_text(row.task_id),
      opt_integer(row.parent_event_id),
      std::string(schema::events::wire_str(row.parent_event_type)),
      static_cast<std::int64_t>(row.parent_attempt_index),
      static_cast<std::int64_t>(row.attempt_index),
      time_text(row.ts),
      row.duration_ms,
      row.handler_name,
      row.service_name,
      opt_text(row.model),
      opt_text(row.base_url),
      opt_text(row.response_model),
      opt_integer(row.prompt_tokens),
      opt_integer(row.completion_tokens),
      opt_integer(row.prompt_bytes),
      opt_integer(row.completion_bytes),
      opt_real(row.cost_usd),
      std::string(schema::events::wire_str(row.status)),
      opt_text(row.error_class),
      opt_integer(row.attempt_count),
      opt_integer(row.retry_count),
      opt_text(row.prompt_hash),
      opt_text(row.prompt),
      opt_text(row.response_text),
  };
  static_assert(std::size(values) == trace_rows::TRACE_LLM_CALL_COLUMN_COUNT);
  return bind_all(stmt, values);
}

// Runs a bound single-row statement; the number of rows it changed.
std::expected<std::int64_t, SqliteError> run_row(Connection& conn, Statement& stmt) {
  DADUR_TRY(stmt.step());
  const std::int64_t changed = conn.changes();
  DADUR_TRY_VOID(stmt.reset());
  return changed;
}

// Binds one row with `bind` and runs the statement; the number of rows it changed.
template <typename Bind>
std::expected<std::int64_t, SqliteError> insert_row(Connection& conn, Statement& stmt, Bind&& bind) {
  DADUR_TRY_VOID(bind(stmt));
  return run_row(conn, stmt);
}

Error labelled(std::string_view label, const SqliteError& e) { return backend_error(fmt::format("{}: {}", label, e.message)); }

}  // namespace

Result<backend::InsertCounts> SqliteBackend::insert_trace_events_batch(std::span<const TraceEventRow> rows) const {
  if (rows.empty()) return InsertCounts{};
  auto inserted = with_connection([&](Connection& conn) {
    return run_transaction(conn, [&]() -> std::expected<std::uint64_t, SqliteError> {
      auto stmt = DADUR_TRY(conn.prepare(event_insert_sql()));
      std::uint64_t total = 0;
      for (const auto& row : rows) {
        total += static_cast<std::uint64_t>(DADUR_TRY(insert_row(conn, stmt, [&](Statement& st) { return bind_event(st, row); })));
      }
      return total;
    });
  });
  if (!inserted) return std::unexpected(labelled("insert trace_events", inserted.error()));
  return trace_rows::insert_counts(rows.size(), *inserted);
}

Result<std::uint64_t> SqliteBackend::insert_trace_llm_calls_batch(std::span<const TraceLlmCallRow> rows) const {
  if (rows.empty()) return 0;
  auto inserted = with_connection([&](Connection& conn) {
    return run_transaction(conn, [&]() -> std::expected<std::uint64_t, SqliteError> {
      auto stmt = DADUR_TRY(conn.prepare(llm_call_insert_sql()));
      std::uint64_t total = 0;
      for (const auto& row : rows) {
        total += static_cast<std::uint64_t>(
            DADUR_TRY(insert_row(conn, stmt, [&](Statement& st) { return bind_llm_call(st, row); })));
      }
      return total;
    });
  });
  if (!inserted) return std::unexpected(labelled("insert trace_llm_calls", inserted.error()));
  return *inserted;
}

Result<backend::TraceBatchCounts> SqliteBackend::insert_trace_batch(const decompose::Decomposed& rows) const {
  DADUR_TRY_VOID(backend::check_batch_links(rows));
  if (rows.events.empty()) return TraceBatchCounts{};
  return with_connection([&](Connection& conn) -> Result<TraceBatchCounts> {
    auto step = [](std::string_view label) { return [label](SqliteError e) { return labelled(label, e); }; };
    return run_transaction(
        conn,
        [&]() -> Result<TraceBatchCounts> {
          TraceBatchCounts out;
          std::vector<bool> inserted(rows.events.size(), false);
          {
            auto stmt = dadur_base::map_error(conn.prepare(event_insert_sql()), step("insert trace_events"));
            if (!stmt) return std::unexpected(std::move(stmt.error()));
            for (std::size_t i = 0; i < rows.events.size(); ++i) {
              auto changed = insert_row(conn, *stmt, [&](Statement& st) { return bind_event(st, rows.events[i]); });
              if (!changed) return std::unexpected(labelled("insert trace_events", changed.error()));
              inserted[i] = *changed > 0;
              out.trace_events_inserted += static_cast<std::uint64_t>(*changed);
            }
          }
          out.trace_events_conflicted = trace_rows::insert_counts(rows.events.size(), out.trace_events_inserted).skipped;
          if (!rows.llm_calls.empty()) {
            auto stmt = dadur_base::map_error(conn.prepare(llm_call_insert_sql()), step("insert trace_llm_calls"));
            if (!stmt) return std::unexpected(std::move(stmt.error()));
            for (std::size_t j = 0; j < rows.llm_calls.size(); ++j) {
              if (!inserted[rows.llm_call_events[j]]) continue;
              auto changed = insert_row(conn, *stmt, [&](Statement& st) { return bind_llm_call(st, rows.llm_calls[j]); });
              if (!changed) return std::unexpected(labelled("insert trace_llm_calls", changed.error()));
              out.trace_llm_calls_inserted += static_cast<std::uint64_t>(*changed);
            }
          }
          return out;
        },
        [](const SqliteError& e) { return labelled("trace batch tx", e); });
  });
}

}  // namespace dadur_persist::store::sqlite
