// The SQLite back end's trace writes: event rows (duplicates skipped by the table's
// deduplication key), model-call rows, and both tables of a batch in one transaction, inside
// "BEGIN DEFERRED" ... "COMMIT" under the connection mutex.
//
// Rows go in multi-row statements of up to ROWS_PER_STATEMENT rows. Every insert into
// trace_events may abort midway (its scope trigger, its NOT NULL columns), so SQLite copies each
// existing page a statement changes into a statement journal first; with one statement per row
// that copy was made row after row for the same index pages and dominated the write.
//
// Every value a write binds (formatted times, payload texts, each row's deduplication key) is
// built before the connection mutex is taken and bound without another copy, so that the
// mutex, which concurrent ingest calls queue for, is held for the statements alone.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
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

// One statement value. A text is bound without a copy: it points into the rows being written,
// their features, or the texts a RowParams owns, all of which outlive the write.
struct Param {
  enum class Kind : std::uint8_t { Null, Integer, Real, Text };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// The values of a run of rows in statement order, `per_row` to a row.
class RowParams {
 public:
  explicit RowParams(int per_row, std::size_t rows) : per_row_(per_row) {
    values_.reserve(static_cast<std::size_t>(per_row) * rows);
  }

  int per_row() const { return per_row_; }
  std::size_t rows() const { return values_.size() / static_cast<std::size_t>(per_row_); }
  std::span<const Param> row(std::size_t i) const {
    return std::span<const Param>(values_).subspan(i * static_cast<std::size_t>(per_row_), static_cast<std::size_t>(per_row_));
  }

  void null() { values_.push_back(Param{}); }
  void integer(std::int64_t v) { values_.push_back(Param{Param::Kind::Integer, v, 0, {}}); }
  void real(double v) { values_.push_back(Param{Param::Kind::Real, 0, v, {}}); }
  // A text that outlives the write (a field of a row, a static name).
  void text(std::string_view v) { values_.push_back(Param{Param::Kind::Text, 0, 0, v}); }
  // A text built for the write, kept here.
  void owned(std::string v) { text(owned_.emplace_back(std::move(v))); }

  void opt_text(const std::optional<std::string>& v) { v ? text(*v) : null(); }
  void opt_owned(std::optional<std::string> v) { v ? owned(std::move(*v)) : null(); }
  template <typename I>
  void opt_integer(const std::optional<I>& v) {
    v ? integer(static_cast<std::int64_t>(*v)) : null();
  }
  void opt_real(const std::optional<double>& v) { v ? real(*v) : null(); }
  void flag(bool b) { integer(b ? 1 : 0); }

 private:
  int per_row_;
  std::vector<Param> values_;
  std::deque<std::string> owned_;  // a deque keeps the texts in place as it grows
};

// Binds one row's values to the parameters from ?first on.
std::expected<void, SqliteError> bind_row(Statement& stmt, int first, std::span<const Param> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = first + static_cast<int>(i);
    const Param& v = values[i];
    switch (v.kind) {
      case Param::Kind::Null: DADUR_TRY_VOID(stmt.bind_null(index)); break;
      case Param::Kind::Integer: DADUR_TRY_VOID(stmt.bind(index, v.integer)); break;
      case Param::Kind::Real: DADUR_TRY_VOID(stmt.bind(index, v.real)); break;
      case Param::Kind::Text: DADUR_TRY_VOID(stmt.bind_text_static(index, v.text)); break;
    }
  }
  return {};
}

// The 39 values of an event row in statement order.
void event_params(RowParams& out, const TraceEventRow& row) {
  trace_rows::AuditColumns audit = trace_rows::audit_columns(row);
  out.text(row.trace_id);
  out.text(row.thought_id);
  out.opt_text(row.task_id);
  out.opt_text(row.step_point);
  out.text(schema::events::wire_str(row.event_type));
  out.integer(static_cast<std::int64_t>(row.attempt_index));
  out.owned(time_text(row.ts));
  out.opt_text(row.agent_name);
  out.text(row.agent_id_hash);
  out.opt_text(row.cognitive_state);
  out.text(schema::envelope::wire_str(row.trace_level));
  out.owned(trace_rows::payload_text(row));
  out.opt_integer(row.cost_llm_calls);
  out.opt_integer(row.cost_tokens);
  out.opt_real(row.cost_usd);
  out.text(row.signature);
  out.text(row.signing_key_id);
  out.flag(row.signature_verified);
  out.text(row.schema_version);
  out.flag(row.pii_scrubbed);
  out.opt_integer(audit.sequence_number);
  out.opt_owned(std::move(audit.entry_hash));
  out.opt_owned(std::move(audit.signature));
  out.opt_text(row.original_content_hash);
  out.opt_text(row.scrub_signature);
  out.opt_text(row.scrub_key_id);
  row.scrub_timestamp ? out.owned(time_text(*row.scrub_timestamp)) : out.null();
  out.opt_text(row.agent_role);
  out.opt_text(row.agent_template);
  out.opt_text(row.deployment_domain);
  out.opt_text(row.deployment_type);
  out.opt_text(row.deployment_region);
  out.opt_text(row.deployment_trust_mode);
  out.text(types::wire_str(row.verification_source));
  out.text(row.cohort_scope);
  out.opt_text(row.cohort_target_id);
  out.opt_text(row.signature_ml_dsa_65);
  out.opt_text(row.pubkey_ml_dsa_65);
  out.opt_text(row.pqc_key_id);
}

// The 26 values of a model-call row in field order; both attempt indexes keep their full
// unsigned value.
void llm_call_params(RowParams& out, const TraceLlmCallRow& row) {
  out.text(row.trace_id);
  out.text(row.thought_id);
  out.opt_text(row.task_id);
  out.opt_integer(row.parent_event_id);
  out.text(schema::events::wire_str(row.parent_event_type));
  out.integer(static_cast<std::int64_t>(row.parent_attempt_index));
  out.integer(static_cast<std::int64_t>(row.attempt_index));
  out.owned(time_text(row.ts));
  out.real(row.duration_ms);
  out.text(row.handler_name);
  out.text(row.service_name);
  out.opt_text(row.model);
  out.opt_text(row.base_url);
  out.opt_text(row.response_model);
  out.opt_integer(row.prompt_tokens);
  out.opt_integer(row.completion_tokens);
  out.opt_integer(row.prompt_bytes);
  out.opt_integer(row.completion_bytes);
  out.opt_real(row.cost_usd);
  out.text(schema::events::wire_str(row.status));
  out.opt_text(row.error_class);
  out.opt_integer(row.attempt_count);
  out.opt_integer(row.retry_count);
  out.opt_text(row.prompt_hash);
  out.opt_text(row.prompt);
  out.opt_text(row.response_text);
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
  const std::string* of(const TraceEventRow& row) const {
    const auto found = by_thought_.find(key_text(row.agent_id_hash, row.trace_id, row.thought_id, "", 0, ""));
    return found == by_thought_.end() ? nullptr : found->second;
  }

 private:
  std::unordered_map<std::string, const std::string*> by_thought_;
};

// An event insert's values and keys, built before the connection is taken: each row's values
// (and, with features, its thought's features as one more value) and each row's key.
struct EventWrite {
  RowParams params;
  std::vector<std::string> keys;  // by position; empty when the caller does not need them
};

EventWrite event_write(std::span<const TraceEventRow> rows, bool keyed, const FeaturesByThought* features) {
  EventWrite out{RowParams(trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT + (features != nullptr ? 1 : 0), rows.size()), {}};
  if (keyed) out.keys.reserve(rows.size());
  for (const auto& row : rows) {
    event_params(out.params, row);
    if (features != nullptr) {
      const std::string* json = features->of(row);
      json != nullptr ? out.params.text(*json) : out.params.null();
    }
    if (keyed) out.keys.push_back(row_key(row));
  }
  return out;
}

RowParams llm_call_params(std::span<const TraceLlmCallRow* const> rows) {
  RowParams out(trace_rows::TRACE_LLM_CALL_COLUMN_COUNT, rows.size());
  for (const auto* row : rows) llm_call_params(out, *row);
  return out;
}

// Inserts event rows, each skipped when its key is stored already or came earlier; the number
// stored. With `inserted` given (and the write keyed), marks the stored rows there by their
// position.
std::expected<std::uint64_t, SqliteError> insert_events(Connection& conn, const EventWrite& write,
                                                        std::vector<bool>* inserted) {
  const int N = write.params.per_row();
  std::uint64_t total = 0;
  // Of two rows of a statement with one key, the first is stored.
  std::unordered_map<std::string_view, std::size_t> first_with_key;
  auto chunk = [&](Statement& stmt, std::size_t first, std::size_t count) -> std::expected<void, SqliteError> {
    first_with_key.clear();
    for (std::size_t i = 0; i < count; ++i) {
      DADUR_TRY_VOID(bind_row(stmt, static_cast<int>(i) * N + 1, write.params.row(first + i)));
      if (inserted != nullptr) first_with_key.try_emplace(write.keys[first + i], first + i);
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
  auto* const sql = N > trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT ? &event_insert_with_features_sql : &event_insert_sql;
  DADUR_TRY_VOID(in_chunks(conn, write.params.rows(), rows_per_statement(conn, N), sql, chunk));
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

// Inserts the model-call rows of `params` at `positions`; the number inserted.
std::expected<std::uint64_t, SqliteError> insert_llm_calls(Connection& conn, const RowParams& params,
                                                           std::span<const std::size_t> positions) {
  constexpr int N = trace_rows::TRACE_LLM_CALL_COLUMN_COUNT;
  std::uint64_t total = 0;
  auto chunk = [&](Statement& stmt, std::size_t first, std::size_t count) -> std::expected<void, SqliteError> {
    for (std::size_t i = 0; i < count; ++i) {
      DADUR_TRY_VOID(bind_row(stmt, static_cast<int>(i) * N + 1, params.row(positions[first + i])));
    }
    DADUR_TRY(stmt.step());
    total += static_cast<std::uint64_t>(conn.changes());
    return {};
  };
  DADUR_TRY_VOID(in_chunks(conn, positions.size(), rows_per_statement(conn, N), llm_call_insert_sql, chunk));
  return total;
}

std::vector<std::size_t> all_positions(std::size_t n) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

Error labelled(std::string_view label, const SqliteError& e) { return backend_error(fmt::format("{}: {}", label, e.message)); }

Error features_failure(const SqliteError& e) { return labelled("update_features_batch", e); }

// The values of a batch's rows, built before the connection is taken.
struct BatchWriteParams {
  EventWrite events;
  RowParams llm_calls;
};

BatchWriteParams batch_params(const decompose::Decomposed& rows, const FeaturesByThought* features) {
  return {event_write(rows.events, true, features), llm_call_params(trace_rows::pointers(rows.llm_calls))};
}

// Both tables of a batch inside the caller's transaction: the event rows (carrying their
// features when given), then each model-call row whose event row this write stored.
Result<TraceBatchCounts> insert_rows(Connection& conn, const decompose::Decomposed& rows, const BatchWriteParams& params) {
  TraceBatchCounts out;
  std::vector<bool> inserted(rows.events.size(), false);
  auto events = insert_events(conn, params.events, &inserted);
  if (!events) return std::unexpected(labelled("insert trace_events", events.error()));
  out.trace_events_inserted = *events;
  out.trace_events_conflicted = trace_rows::insert_counts(rows.events.size(), out.trace_events_inserted).skipped;

  std::vector<std::size_t> new_calls;
  for (std::size_t j = 0; j < rows.llm_calls.size(); ++j) {
    if (inserted[rows.llm_call_events[j]]) new_calls.push_back(j);
  }
  auto stored = insert_llm_calls(conn, params.llm_calls, new_calls);
  if (!stored) return std::unexpected(labelled("insert trace_llm_calls", stored.error()));
  out.trace_llm_calls_inserted = *stored;
  return out;
}

}  // namespace

Result<backend::InsertCounts> SqliteBackend::insert_trace_events_batch(std::span<const TraceEventRow> rows) const {
  if (rows.empty()) return InsertCounts{};
  const EventWrite write = event_write(rows, false, nullptr);
  auto inserted = with_connection(
      [&](Connection& conn) { return run_transaction(conn, [&] { return insert_events(conn, write, nullptr); }); });
  if (!inserted) return std::unexpected(labelled("insert trace_events", inserted.error()));
  return trace_rows::insert_counts(rows.size(), *inserted);
}

Result<std::uint64_t> SqliteBackend::insert_trace_llm_calls_batch(std::span<const TraceLlmCallRow> rows) const {
  if (rows.empty()) return 0;
  const RowParams params = llm_call_params(trace_rows::pointers(rows));
  const auto all = all_positions(rows.size());
  auto inserted = with_connection(
      [&](Connection& conn) { return run_transaction(conn, [&] { return insert_llm_calls(conn, params, all); }); });
  if (!inserted) return std::unexpected(labelled("insert trace_llm_calls", inserted.error()));
  return *inserted;
}

Result<backend::TraceBatchCounts> SqliteBackend::insert_trace_batch(const decompose::Decomposed& rows) const {
  DADUR_TRY_VOID(backend::check_batch_links(rows));
  if (rows.events.empty()) return TraceBatchCounts{};
  const BatchWriteParams params = batch_params(rows, nullptr);
  return with_connection([&](Connection& conn) -> Result<TraceBatchCounts> {
    return run_transaction(
        conn, [&] { return insert_rows(conn, rows, params); }, [](const SqliteError& e) { return labelled("trace batch tx", e); });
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
  const BatchWriteParams params = batch_params(rows, &by_thought);
  return with_connection([&](Connection& conn) -> Result<backend::BatchWrite> {
    return run_transaction(
        conn,
        [&]() -> Result<backend::BatchWrite> {
          backend::BatchWrite out;
          if (!rows.events.empty()) out.counts = DADUR_TRY(insert_rows(conn, rows, params));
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
