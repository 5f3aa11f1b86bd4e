// The SQLite back end's trace writes: event rows (duplicates skipped by the table's
// deduplication key), model-call rows, and both tables of a batch in one transaction, inside
// "BEGIN DEFERRED" ... "COMMIT" under the connection mutex.
//
// Rows go in multi-row statements of up to ROWS_PER_STATEMENT rows. Every insert into
// trace_events may abort midway (its scope trigger, its NOT NULL columns), so SQLite copies each
// existing page a statement changes into a statement journal first; with one statement per row
// that copy was made row after row for the same index pages and dominated the write.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/src/result.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/trace_rows.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
using backend::InsertCounts;
using backend::TraceBatchCounts;

// Rows per statement: enough that many rows share a statement's journal copies of the index
// pages; more gained nothing measurable on batches of 1,000 rows.
constexpr std::size_t ROWS_PER_STATEMENT = 200;

// "INSERT INTO {table} ({columns}) VALUES (?,...,?),(...)" for `rows` rows of `per_row` values,
// then `tail`. The parameters go unnumbered (they count from 1 all the same): SQLite looks every
// numbered one up among those before it, which makes preparing a long statement quadratic.
std::string multi_row_insert(std::string_view table, std::string_view columns, int per_row, std::size_t rows,
                             std::string_view tail) {
  std::string group = "(?";
  for (int k = 1; k < per_row; ++k) group += ",?";
  group += ')';
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", table, columns);
  sql.reserve(sql.size() + rows * (group.size() + 1) + tail.size());
  for (std::size_t r = 0; r < rows; ++r) {
    if (r != 0) sql += ',';
    sql += group;
  }
  sql += tail;
  return sql;
}

// The deduplicating event insert of `rows` rows; it returns the key of every row it stored.
std::string event_insert_sql(std::size_t rows) {
  return multi_row_insert("trace_events", trace_rows::TRACE_EVENT_INSERT_COLUMNS,
                          trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT, rows,
                          fmt::format(" ON CONFLICT ({0}) DO NOTHING RETURNING {0}", trace_rows::TRACE_EVENT_DEDUP_KEY));
}

// The same insert carrying each row's features as one more value, so that a new row is written
// once, with its features, instead of written and then rewritten by the features' update.
std::string event_insert_with_features_sql(std::size_t rows) {
  return multi_row_insert("trace_events", fmt::format("{}, extracted_features", trace_rows::TRACE_EVENT_INSERT_COLUMNS),
                          trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT + 1, rows,
                          fmt::format(" ON CONFLICT ({0}) DO NOTHING RETURNING {0}", trace_rows::TRACE_EVENT_DEDUP_KEY));
}

std::string llm_call_insert_sql(std::size_t rows) {
  return multi_row_insert("trace_llm_calls", trace_rows::TRACE_LLM_CALL_COLUMNS, trace_rows::TRACE_LLM_CALL_COLUMN_COUNT,
                          rows, "");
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

// Binds `values` to the parameters from ?first on.
std::expected<void, SqliteError> bind_from(Statement& stmt, int first, std::span<const Value> values) {
  for (std::size_t i = 0; i < values.size(); ++i) DADUR_TRY_VOID(stmt.bind(first + static_cast<int>(i), values[i]));
  return {};
}

// Binds the 39 values of an event row in statement order, from ?first on.
std::expected<void, SqliteError> bind_event(Statement& stmt, int first, const TraceEventRow& row) {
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
  return bind_from(stmt, first, values);
}

// Binds the 26 values of a model-call row in field order, from ?first on; both attempt indexes
// keep their full unsigned value.
std::expected<void, SqliteError> bind_llm_call(Statement& stmt, int first, const TraceLlmCallRow& row) {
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
  return bind_from(stmt, first, values);
}

// A deduplication key as one text, its free texts length-prefixed so that no two keys meet.
std::string key_text(std::string_view agent_id_hash, std::string_view trace_id, std::string_view thought_id,
                     std::string_view event_type, std::int64_t attempt_index, std::string_view ts) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", agent_id_hash.size(), agent_id_hash, trace_id.size(), trace_id,
                     thought_id.size(), thought_id, event_type, attempt_index, ts);
}

std::string row_key(const TraceEventRow& row) {
  return key_text(row.agent_id_hash, row.trace_id, row.thought_id, schema::events::wire_str(row.event_type),
                  row.attempt_index, time_text(row.ts));
}

// The key of a row the insert returned (its RETURNING list is the key's columns, in order).
std::string returned_key(const Statement& stmt) {
  return key_text(stmt.column_text_view(0), stmt.column_text_view(1), stmt.column_text_view(2),
                  stmt.column_text_view(3), stmt.column_int64(4), stmt.column_text_view(5));
}

// How many rows of `per_row` values one statement may carry under the connection's limit.
std::size_t rows_per_statement(const Connection& conn, int per_row) {
  return std::clamp<std::size_t>(static_cast<std::size_t>(conn.variable_limit() / per_row), 1, ROWS_PER_STATEMENT);
}

// Runs `rows` rows through statements of at most `per_statement` rows: `sql(n)` is the statement
// of n rows, `run(stmt, first, count)` binds and runs one chunk. The full chunks share one
// prepared statement.
template <typename Sql, typename Run>
std::expected<void, SqliteError> in_chunks(Connection& conn, std::size_t rows, std::size_t per_statement, Sql&& sql,
                                           Run&& run) {
  std::optional<Statement> full;
  for (std::size_t first = 0; first < rows; first += per_statement) {
    const std::size_t count = std::min(per_statement, rows - first);
    std::optional<Statement> rest;
    if (count < per_statement) {
      rest = DADUR_TRY(conn.prepare(sql(count)));
    } else if (!full) {
      full = DADUR_TRY(conn.prepare(sql(count)));
    }
    Statement& stmt = rest ? *rest : *full;
    DADUR_TRY_VOID(run(stmt, first, count));
    DADUR_TRY_VOID(stmt.reset());
  }
  return {};
}

// The features of a thought's rows by (agent, trace id, thought id); the last entry of a thought
// wins, as it would in a run of updates.
class FeaturesByThought {
 public:
  explicit FeaturesByThought(std::span<const backend::FeaturesUpdate> entries) {
    for (const auto& e : entries) by_thought_[key_text(e.agent_id_hash, e.trace_id, e.thought_id, "", 0, "")] = &e.features_json;
  }
  Value of(const TraceEventRow& row) const {
    const auto found = by_thought_.find(key_text(row.agent_id_hash, row.trace_id, row.thought_id, "", 0, ""));
    if (found == by_thought_.end()) return std::monostate{};
    return *found->second;
  }

 private:
  std::unordered_map<std::string, const std::string*> by_thought_;
};

// Inserts event rows, each skipped when its key is stored already or came earlier; the number
// stored. With `inserted` given, marks the stored rows there by their position in `rows`. With
// `features` given, each new row carries its thought's features.
std::expected<std::uint64_t, SqliteError> insert_events(Connection& conn, std::span<const TraceEventRow> rows,
                                                        std::vector<bool>* inserted,
                                                        const FeaturesByThought* features = nullptr) {
  const int N = trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT + (features != nullptr ? 1 : 0);
  std::uint64_t total = 0;
  // Of two rows of a statement with one key, the first is stored.
  std::unordered_map<std::string, std::size_t> first_with_key;
  auto chunk = [&](Statement& stmt, std::size_t first, std::size_t count) -> std::expected<void, SqliteError> {
    first_with_key.clear();
    for (std::size_t i = 0; i < count; ++i) {
      DADUR_TRY_VOID(bind_event(stmt, static_cast<int>(i) * N + 1, rows[first + i]));
      if (features != nullptr) {
        DADUR_TRY_VOID(stmt.bind(static_cast<int>(i + 1) * N, features->of(rows[first + i])));
      }
      if (inserted != nullptr) first_with_key.try_emplace(row_key(rows[first + i]), first + i);
    }
    while (DADUR_TRY(stmt.step())) {
      ++total;
      if (inserted == nullptr) continue;
      const auto found = first_with_key.find(returned_key(stmt));
      if (found == first_with_key.end()) {
        return std::unexpected(SqliteError{0, "a stored event row matches no row of its statement"});
      }
      (*inserted)[found->second] = true;
    }
    return {};
  };
  auto* const sql = features != nullptr ? &event_insert_with_features_sql : &event_insert_sql;
  DADUR_TRY_VOID(in_chunks(conn, rows.size(), rows_per_statement(conn, N), sql, chunk));
  return total;
}

// Stores each entry's features on the rows of its thought that do not hold them already (rows
// the same write inserted carry them), so that no row is rewritten for nothing.
std::expected<void, SqliteError> update_features(Connection& conn, std::span<const backend::FeaturesUpdate> entries,
                                                 bool skip_equal) {
  auto stmt = DADUR_TRY(conn.prepare(
      skip_equal ? "UPDATE trace_events SET extracted_features = ?1 "
                   "WHERE agent_id_hash = ?2 AND trace_id = ?3 AND thought_id = ?4 AND extracted_features IS NOT ?1"
                 : "UPDATE trace_events SET extracted_features = ?1 "
                   "WHERE agent_id_hash = ?2 AND trace_id = ?3 AND thought_id = ?4"));
  for (const auto& e : entries) {
    DADUR_TRY_VOID(stmt.bind(1, std::string_view(e.features_json)));
    DADUR_TRY_VOID(stmt.bind(2, std::string_view(e.agent_id_hash)));
    DADUR_TRY_VOID(stmt.bind(3, std::string_view(e.trace_id)));
    DADUR_TRY_VOID(stmt.bind(4, std::string_view(e.thought_id)));
    DADUR_TRY_VOID(stmt.step());
    DADUR_TRY_VOID(stmt.reset());
  }
  return {};
}

// Inserts every model-call row given; the number inserted.
std::expected<std::uint64_t, SqliteError> insert_llm_calls(Connection& conn, std::span<const TraceLlmCallRow* const> rows) {
  constexpr int N = trace_rows::TRACE_LLM_CALL_COLUMN_COUNT;
  std::uint64_t total = 0;
  auto chunk = [&](Statement& stmt, std::size_t first, std::size_t count) -> std::expected<void, SqliteError> {
    for (std::size_t i = 0; i < count; ++i) DADUR_TRY_VOID(bind_llm_call(stmt, static_cast<int>(i) * N + 1, *rows[first + i]));
    DADUR_TRY(stmt.step());
    total += static_cast<std::uint64_t>(conn.changes());
    return {};
  };
  DADUR_TRY_VOID(in_chunks(conn, rows.size(), rows_per_statement(conn, N), llm_call_insert_sql, chunk));
  return total;
}

Error labelled(std::string_view label, const SqliteError& e) { return backend_error(fmt::format("{}: {}", label, e.message)); }

Error features_failure(const SqliteError& e) { return labelled("update_features_batch", e); }

// Both tables of a batch inside the caller's transaction: the event rows (carrying their
// features when given), then each model-call row whose event row this write stored.
Result<TraceBatchCounts> insert_rows(Connection& conn, const decompose::Decomposed& rows,
                                     const FeaturesByThought* features) {
  TraceBatchCounts out;
  std::vector<bool> inserted(rows.events.size(), false);
  auto events = insert_events(conn, rows.events, &inserted, features);
  if (!events) return std::unexpected(labelled("insert trace_events", events.error()));
  out.trace_events_inserted = *events;
  out.trace_events_conflicted = trace_rows::insert_counts(rows.events.size(), out.trace_events_inserted).skipped;

  auto stored = insert_llm_calls(conn, trace_rows::calls_of_new_events(rows, inserted));
  if (!stored) return std::unexpected(labelled("insert trace_llm_calls", stored.error()));
  out.trace_llm_calls_inserted = *stored;
  return out;
}

}  // namespace

Result<backend::InsertCounts> SqliteBackend::insert_trace_events_batch(std::span<const TraceEventRow> rows) const {
  if (rows.empty()) return InsertCounts{};
  auto inserted = with_connection(
      [&](Connection& conn) { return run_transaction(conn, [&] { return insert_events(conn, rows, nullptr); }); });
  if (!inserted) return std::unexpected(labelled("insert trace_events", inserted.error()));
  return trace_rows::insert_counts(rows.size(), *inserted);
}

Result<std::uint64_t> SqliteBackend::insert_trace_llm_calls_batch(std::span<const TraceLlmCallRow> rows) const {
  if (rows.empty()) return 0;
  const auto all = trace_rows::pointers(rows);
  auto inserted = with_connection(
      [&](Connection& conn) { return run_transaction(conn, [&] { return insert_llm_calls(conn, all); }); });
  if (!inserted) return std::unexpected(labelled("insert trace_llm_calls", inserted.error()));
  return *inserted;
}

Result<backend::TraceBatchCounts> SqliteBackend::insert_trace_batch(const decompose::Decomposed& rows) const {
  DADUR_TRY_VOID(backend::check_batch_links(rows));
  if (rows.events.empty()) return TraceBatchCounts{};
  return with_connection([&](Connection& conn) -> Result<TraceBatchCounts> {
    return run_transaction(
        conn, [&] { return insert_rows(conn, rows, nullptr); }, [](const SqliteError& e) { return labelled("trace batch tx", e); });
  });
}

Result<void> SqliteBackend::update_features_batch(std::span<const backend::FeaturesUpdate> entries) const {
  if (entries.empty()) return {};
  auto done = with_connection(
      [&](Connection& conn) { return run_transaction(conn, [&] { return update_features(conn, entries, false); }); });
  if (!done) return std::unexpected(backend_error(fmt::format("update_features_batch: {}", done.error().message)));
  return {};
}

Result<backend::BatchWrite> SqliteBackend::insert_trace_batch_with_features(
    const decompose::Decomposed& rows, std::span<const backend::FeaturesUpdate> features) const {
  DADUR_TRY_VOID(backend::check_batch_links(rows));
  if (rows.events.empty() && features.empty()) return backend::BatchWrite{};
  const FeaturesByThought by_thought(features);
  return with_connection([&](Connection& conn) -> Result<backend::BatchWrite> {
    return run_transaction(
        conn,
        [&]() -> Result<backend::BatchWrite> {
          backend::BatchWrite out;
          if (!rows.events.empty()) out.counts = DADUR_TRY(insert_rows(conn, rows, &by_thought));
          if (features.empty()) return out;
          // The features are best effort: their failure rolls back to the savepoint and the
          // rows still commit.
          if (auto saved = conn.execute_batch("SAVEPOINT batch_features"); !saved) {
            out.features_error = features_failure(saved.error());
            return out;
          }
          if (auto updated = update_features(conn, features, true); !updated) {
            out.features_error = features_failure(updated.error());
            if (auto undone = conn.execute_batch("ROLLBACK TO batch_features"); !undone) {
              return std::unexpected(labelled("trace batch tx", undone.error()));
            }
          }
          if (auto released = conn.execute_batch("RELEASE batch_features"); !released) {
            return std::unexpected(labelled("trace batch tx", released.error()));
          }
          return out;
        },
        [](const SqliteError& e) { return labelled("trace batch tx", e); });
  });
}

}  // namespace dadur_persist::store::sqlite
