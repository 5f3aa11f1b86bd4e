// The PostgreSQL back end's trace writes. Rows travel in multi-row statements of at most
// trace_rows::EVENT_ROWS_PER_STATEMENT (or LLM_CALL_ROWS_PER_STATEMENT) rows, every value a bound
// parameter of its column's type, all statements of a call inside one transaction on one
// pooled connection: a batch of any size is written whole or not at all.
#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "base/src/result.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"
#include "persist/store/trace_rows.hpp"

namespace dadur_persist::store::postgres {

namespace {

using backend::InsertCounts;
using backend::TraceBatchCounts;

Param opt_int4(const std::optional<std::int32_t>& v) { return v ? Param::int4(*v) : Param::null(oid::INT4); }
Param opt_int8(const std::optional<std::int64_t>& v) { return v ? Param::int8(*v) : Param::null(oid::INT8); }
Param opt_float8(const std::optional<double>& v) { return v ? Param::float8(*v) : Param::null(oid::FLOAT8); }
Param opt_timestamptz(const std::optional<dadur_base::rfc3339::Instant>& v) {
  return v ? Param::timestamptz(*v) : Param::null(oid::TIMESTAMPTZ);
}
// An attempt index already checked to fit INT.
Param int4_index(std::uint32_t v) { return Param::int4(static_cast<std::int32_t>(v)); }

// The first event row (in input order) whose attempt index does not fit INT.
Result<void> check_event_attempts(std::span<const TraceEventRow> rows) {
  for (const auto& row : rows) {
    if (row.attempt_index > trace_rows::POSTGRES_INT_MAX) {
      return std::unexpected(
          backend_error(fmt::format("attempt_index {} exceeds i32::MAX (postgres INT)", row.attempt_index)));
    }
  }
  return {};
}

// The same for model-call rows, each row's parent index before its own.
template <typename Rows>
Result<void> check_llm_call_attempts(const Rows& rows) {
  for (const auto& r : rows) {
    const TraceLlmCallRow& row = *r;
    if (row.parent_attempt_index > trace_rows::POSTGRES_INT_MAX) {
      return std::unexpected(
          backend_error(fmt::format("parent_attempt_index {} exceeds i32::MAX", row.parent_attempt_index)));
    }
    if (row.attempt_index > trace_rows::POSTGRES_INT_MAX) {
      return std::unexpected(backend_error(fmt::format("attempt_index {} exceeds i32::MAX", row.attempt_index)));
    }
  }
  return {};
}

void append_event_params(std::vector<Param>& params, const TraceEventRow& row) {
  const trace_rows::AuditColumns audit = trace_rows::audit_columns(row);
  params.push_back(Param::text(row.trace_id));
  params.push_back(Param::text(row.thought_id));
  params.push_back(Param::opt_text(row.task_id));
  params.push_back(Param::opt_text(row.step_point));
  params.push_back(Param::text(schema::events::wire_str(row.event_type)));
  params.push_back(int4_index(row.attempt_index));
  params.push_back(Param::timestamptz(row.ts));
  params.push_back(Param::opt_text(row.agent_name));
  params.push_back(Param::text(row.agent_id_hash));
  params.push_back(Param::opt_text(row.cognitive_state));
  params.push_back(Param::text(schema::envelope::wire_str(row.trace_level)));
  params.push_back(Param::jsonb(trace_rows::payload_text(row)));
  params.push_back(opt_int4(row.cost_llm_calls));
  params.push_back(opt_int4(row.cost_tokens));
  params.push_back(opt_float8(row.cost_usd));
  params.push_back(Param::text(row.signature));
  params.push_back(Param::text(row.signing_key_id));
  params.push_back(Param::boolean(row.signature_verified));
  params.push_back(Param::text(row.schema_version));
  params.push_back(Param::boolean(row.pii_scrubbed));
  params.push_back(opt_int8(audit.sequence_number));
  params.push_back(Param::opt_text(audit.entry_hash));
  params.push_back(Param::opt_text(audit.signature));
  params.push_back(Param::opt_text(row.original_content_hash));
  params.push_back(Param::opt_text(row.scrub_signature));
  params.push_back(Param::opt_text(row.scrub_key_id));
  params.push_back(opt_timestamptz(row.scrub_timestamp));
  params.push_back(Param::opt_text(row.agent_role));
  params.push_back(Param::opt_text(row.agent_template));
  params.push_back(Param::opt_text(row.deployment_domain));
  params.push_back(Param::opt_text(row.deployment_type));
  params.push_back(Param::opt_text(row.deployment_region));
  params.push_back(Param::opt_text(row.deployment_trust_mode));
  params.push_back(Param::text(types::wire_str(row.verification_source)));
  params.push_back(Param::text(row.cohort_scope));
  params.push_back(Param::opt_text(row.cohort_target_id));
  params.push_back(Param::opt_text(row.signature_ml_dsa_65));
  params.push_back(Param::opt_text(row.pubkey_ml_dsa_65));
  params.push_back(Param::opt_text(row.pqc_key_id));
}

void append_llm_call_params(std::vector<Param>& params, const TraceLlmCallRow& row) {
  params.push_back(Param::text(row.trace_id));
  params.push_back(Param::text(row.thought_id));
  params.push_back(Param::opt_text(row.task_id));
  params.push_back(opt_int8(row.parent_event_id));
  params.push_back(Param::text(schema::events::wire_str(row.parent_event_type)));
  params.push_back(int4_index(row.parent_attempt_index));
  params.push_back(int4_index(row.attempt_index));
  params.push_back(Param::timestamptz(row.ts));
  params.push_back(Param::float8(row.duration_ms));
  params.push_back(Param::text(row.handler_name));
  params.push_back(Param::text(row.service_name));
  params.push_back(Param::opt_text(row.model));
  params.push_back(Param::opt_text(row.base_url));
  params.push_back(Param::opt_text(row.response_model));
  params.push_back(opt_int4(row.prompt_tokens));
  params.push_back(opt_int4(row.completion_tokens));
  params.push_back(opt_int4(row.prompt_bytes));
  params.push_back(opt_int4(row.completion_bytes));
  params.push_back(opt_float8(row.cost_usd));
  params.push_back(Param::text(schema::events::wire_str(row.status)));
  params.push_back(Param::opt_text(row.error_class));
  params.push_back(opt_int4(row.attempt_count));
  params.push_back(opt_int4(row.retry_count));
  params.push_back(Param::opt_text(row.prompt_hash));
  params.push_back(Param::opt_text(row.prompt));
  params.push_back(Param::opt_text(row.response_text));
}

// Appends "($a,$a+1,...,$a+n-1)" (with a leading "," for every group but the first, and the
// row's ordinal first when given) for the `row`-th row of a statement of `n` values per row.
void append_group(std::string& sql, std::size_t row, int n, std::optional<std::size_t> ordinal = std::nullopt) {
  if (row != 0) sql.push_back(',');
  sql.push_back('(');
  if (ordinal) sql += fmt::format("{},", *ordinal);
  const std::size_t first = row * static_cast<std::size_t>(n) + 1;
  for (int k = 0; k < n; ++k) {
    if (k != 0) sql.push_back(',');
    sql += fmt::format("${}", first + static_cast<std::size_t>(k));
  }
  sql.push_back(')');
}

// A chunk of the input: `count` rows from `first`.
struct Chunk {
  std::size_t first;
  std::size_t count;
};

std::vector<Chunk> chunks(std::size_t rows, std::size_t per_statement) {
  std::vector<Chunk> out;
  for (std::size_t first = 0; first < rows; first += per_statement) out.push_back({first, std::min(per_statement, rows - first)});
  return out;
}

// The features of a thought's rows by (agent, trace id, thought id); the last entry of a thought
// wins, as it would in a run of updates.
class FeaturesByThought {
 public:
  explicit FeaturesByThought(std::span<const backend::FeaturesUpdate> entries) {
    for (const auto& e : entries) by_thought_[key(e.agent_id_hash, e.trace_id, e.thought_id)] = &e.features_json;
  }
  Param of(const TraceEventRow& row) const {
    const auto found = by_thought_.find(key(row.agent_id_hash, row.trace_id, row.thought_id));
    return found == by_thought_.end() ? Param::null(oid::JSONB) : Param::jsonb(*found->second);
  }

 private:
  static std::string key(std::string_view agent, std::string_view trace, std::string_view thought) {
    std::string k;
    k.reserve(agent.size() + trace.size() + thought.size() + 2);
    k.append(agent).push_back('\0');
    k.append(trace).push_back('\0');
    k.append(thought);
    return k;
  }
  std::unordered_map<std::string, const std::string*> by_thought_;
};

// Writes event rows in chunks with the deduplicating insert. With `inserted` given, each
// statement also reports which of its rows were new, by their position in `rows`. With
// `features` given, each new row carries its thought's features in the insert itself.
Result<std::uint64_t> insert_events(Client& client, std::span<const TraceEventRow> rows, std::vector<bool>* inserted,
                                    const FeaturesByThought* features = nullptr) {
  const int N = trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT + (features != nullptr ? 1 : 0);
  const std::string columns = features != nullptr
                                  ? fmt::format("{}, extracted_features", trace_rows::TRACE_EVENT_INSERT_COLUMNS)
                                  : std::string(trace_rows::TRACE_EVENT_INSERT_COLUMNS);
  std::uint64_t total = 0;
  for (const Chunk& chunk : chunks(rows.size(), trace_rows::POSTGRES_MAX_PARAMETERS / static_cast<std::size_t>(N))) {
    std::string sql;
    sql.reserve(2048);
    std::vector<Param> params;
    params.reserve(static_cast<std::size_t>(N) * chunk.count);
    if (inserted == nullptr) {
      sql += fmt::format("INSERT INTO zuzadezuz.trace_events ({}) VALUES ", columns);
    } else {
      // The rows as a numbered list, inserted in that order (so of two rows with one key the
      // first is stored), and the numbers of those the insert returned as new.
      sql += fmt::format("WITH v (ord, {}) AS (VALUES ", columns);
    }
    for (std::size_t i = 0; i < chunk.count; ++i) {
      append_group(sql, i, N, inserted != nullptr ? std::optional(chunk.first + i) : std::nullopt);
      append_event_params(params, rows[chunk.first + i]);
      if (features != nullptr) params.push_back(features->of(rows[chunk.first + i]));
    }
    if (inserted == nullptr) {
      sql += fmt::format(" ON CONFLICT ({}) DO NOTHING", trace_rows::TRACE_EVENT_DEDUP_KEY);
      auto n = client.execute(sql, params);
      if (!n) return std::unexpected(backend_error(fmt::format("insert trace_events: {}", n.error().message)));
      total += *n;
      continue;
    }
    sql += fmt::format(
        "), ins AS (INSERT INTO zuzadezuz.trace_events ({0}) SELECT {0} FROM v ORDER BY ord ON CONFLICT ({1}) DO NOTHING "
        "RETURNING event_id, {1}) "
        "SELECT MIN(v.ord) AS ord FROM ins JOIN v ON v.agent_id_hash = ins.agent_id_hash AND v.trace_id = ins.trace_id "
        "AND v.thought_id = ins.thought_id AND v.event_type = ins.event_type AND v.attempt_index = ins.attempt_index "
        "AND v.ts = ins.ts GROUP BY ins.event_id",
        columns, trace_rows::TRACE_EVENT_DEDUP_KEY);
    auto result = client.query(sql, params);
    if (!result) return std::unexpected(backend_error(fmt::format("insert trace_events: {}", result.error().message)));
    for (int r = 0; r < result->size(); ++r) {
      const auto ord = DADUR_TRY(safe_get_with<std::int32_t>(result->row(r), "ord", backend_error));
      (*inserted)[static_cast<std::size_t>(ord)] = true;
    }
    total += static_cast<std::uint64_t>(result->size());
  }
  return total;
}

// Writes model-call rows in chunks, every row given.
Result<std::uint64_t> insert_llm_calls(Client& client, std::span<const TraceLlmCallRow* const> rows) {
  constexpr int N = trace_rows::TRACE_LLM_CALL_COLUMN_COUNT;
  std::uint64_t total = 0;
  for (const Chunk& chunk : chunks(rows.size(), trace_rows::LLM_CALL_ROWS_PER_STATEMENT)) {
    std::string sql;
    sql.reserve(2048);
    sql += fmt::format("INSERT INTO zuzadezuz.trace_llm_calls ({}) VALUES ", trace_rows::TRACE_LLM_CALL_COLUMNS);
    std::vector<Param> params;
    params.reserve(static_cast<std::size_t>(N) * chunk.count);
    for (std::size_t i = 0; i < chunk.count; ++i) {
      append_group(sql, i, N);
      append_llm_call_params(params, *rows[chunk.first + i]);
    }
    auto n = client.execute(sql, params);
    if (!n) return std::unexpected(backend_error(fmt::format("insert trace_llm_calls: {}", n.error().message)));
    total += *n;
  }
  return total;
}

Result<Transaction> begin(Client& client) {
  auto tx = Transaction::begin(client);
  if (!tx) return std::unexpected(backend_error(fmt::format("begin tx: {}", tx.error().message)));
  return std::move(*tx);
}

Result<void> commit(Transaction& tx, std::string_view label) {
  if (auto done = tx.commit(); !done) return std::unexpected(backend_error(fmt::format("{}: {}", label, done.error().message)));
  return {};
}


// Stores each entry's features on the rows of its thought, in one statement. With
// `skip_equal`, rows that hold those features already (rows the same write inserted carry them)
// are left as they are, so that no row is rewritten for nothing.
Result<void> update_features(Client& client, std::span<const backend::FeaturesUpdate> entries, bool skip_equal = false) {
  std::vector<std::string> agents, traces, thoughts, features;
  for (const auto& e : entries) {
    agents.push_back(e.agent_id_hash);
    traces.push_back(e.trace_id);
    thoughts.push_back(e.thought_id);
    features.push_back(e.features_json);
  }
  auto done = client.execute(
      fmt::format("UPDATE zuzadezuz.trace_events AS t SET extracted_features = u.features "
                  "FROM unnest($1::text[], $2::text[], $3::text[], $4::jsonb[]) AS u(agent_id_hash, trace_id, thought_id, "
                  "features) WHERE t.agent_id_hash = u.agent_id_hash AND t.trace_id = u.trace_id AND t.thought_id = "
                  "u.thought_id{}",
                  skip_equal ? " AND t.extracted_features IS DISTINCT FROM u.features" : ""),
      {Param::text_array(agents), Param::text_array(traces), Param::text_array(thoughts), Param::jsonb_array(features)});
  if (!done) return std::unexpected(backend_error(fmt::format("update_features_batch: {}", done.error().message)));
  return {};
}

// Both tables of a batch inside the caller's transaction, after the attempt-index checks: the
// event rows (with their thought's features when given), then each model-call row whose event
// row this write stored.
Result<TraceBatchCounts> insert_rows(Client& client, const decompose::Decomposed& rows,
                                     const FeaturesByThought* features = nullptr) {
  DADUR_TRY_VOID(check_event_attempts(rows.events));
  DADUR_TRY_VOID(check_llm_call_attempts(trace_rows::pointers(rows.llm_calls)));
  TraceBatchCounts out;
  std::vector<bool> inserted(rows.events.size(), false);
  out.trace_events_inserted = DADUR_TRY(insert_events(client, rows.events, &inserted, features));
  out.trace_events_conflicted = trace_rows::insert_counts(rows.events.size(), out.trace_events_inserted).skipped;
  out.trace_llm_calls_inserted = DADUR_TRY(insert_llm_calls(client, trace_rows::calls_of_new_events(rows, inserted)));
  return out;
}

}  // namespace

Result<backend::InsertCounts> PostgresBackend::insert_trace_events_batch(std::span<const TraceEventRow> rows) const {
  if (rows.empty()) return InsertCounts{};
  auto client = DADUR_TRY(get_client());
  auto tx = DADUR_TRY(begin(*client));
  DADUR_TRY_VOID(check_event_attempts(rows));
  const std::uint64_t inserted = DADUR_TRY(insert_events(*client, rows, nullptr));
  DADUR_TRY_VOID(commit(tx, "commit"));
  return trace_rows::insert_counts(rows.size(), inserted);
}

Result<std::uint64_t> PostgresBackend::insert_trace_llm_calls_batch(std::span<const TraceLlmCallRow> rows) const {
  if (rows.empty()) return 0;
  auto client = DADUR_TRY(get_client());
  auto tx = DADUR_TRY(begin(*client));
  const auto all = trace_rows::pointers(rows);
  DADUR_TRY_VOID(check_llm_call_attempts(all));
  const std::uint64_t inserted = DADUR_TRY(insert_llm_calls(*client, all));
  DADUR_TRY_VOID(commit(tx, "commit llm_calls"));
  return inserted;
}

Result<backend::TraceBatchCounts> PostgresBackend::insert_trace_batch(const decompose::Decomposed& rows) const {
  DADUR_TRY_VOID(backend::check_batch_links(rows));
  if (rows.events.empty()) return TraceBatchCounts{};
  auto client = DADUR_TRY(get_client());
  auto tx = DADUR_TRY(begin(*client));
  const TraceBatchCounts out = DADUR_TRY(insert_rows(*client, rows));
  DADUR_TRY_VOID(commit(tx, "commit"));
  return out;
}

Result<void> PostgresBackend::update_features_batch(std::span<const backend::FeaturesUpdate> entries) const {
  if (entries.empty()) return {};
  auto client = DADUR_TRY(get_client());
  return update_features(*client, entries);
}

Result<backend::BatchWrite> PostgresBackend::insert_trace_batch_with_features(
    const decompose::Decomposed& rows, std::span<const backend::FeaturesUpdate> features) const {
  DADUR_TRY_VOID(backend::check_batch_links(rows));
  if (rows.events.empty() && features.empty()) return backend::BatchWrite{};
  const FeaturesByThought by_thought(features);
  auto client = DADUR_TRY(get_client());
  auto tx = DADUR_TRY(begin(*client));
  backend::BatchWrite out;
  // New rows carry their features in the insert; the update afterwards touches only the
  // thought's rows stored before with other features.
  out.counts = DADUR_TRY(insert_rows(*client, rows, &by_thought));

  // The features are best effort: their failure rolls back to the savepoint and the rows
  // still commit.
  if (!features.empty()) {
    if (auto saved = client->batch_execute("SAVEPOINT batch_features"); !saved) {
      return std::unexpected(backend_error(fmt::format("savepoint: {}", saved.error().message)));
    }
    if (auto updated = update_features(*client, features, true); !updated) {
      out.features_error = std::move(updated.error());
      if (auto undone = client->batch_execute("ROLLBACK TO SAVEPOINT batch_features"); !undone) {
        return std::unexpected(backend_error(fmt::format("rollback to savepoint: {}", undone.error().message)));
      }
    }
    if (auto released = client->batch_execute("RELEASE SAVEPOINT batch_features"); !released) {
      return std::unexpected(backend_error(fmt::format("release savepoint: {}", released.error().message)));
    }
  }
  DADUR_TRY_VOID(commit(tx, "commit"));
  return out;
}

}  // namespace dadur_persist::store::postgres
