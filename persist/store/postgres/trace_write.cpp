// The PostgreSQL back end's trace writes. Rows travel in statements of at most
// trace_rows::EVENT_ROWS_PER_STATEMENT (or LLM_CALL_ROWS_PER_STATEMENT) rows, each column one
// array parameter of its type that the statement unnests, all statements of a call inside one
// transaction on one pooled connection: a batch of any size is written whole or not at all.
#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "base/src/result.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/column_arrays.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"
#include "persist/store/trace_rows.hpp"

namespace dadur_persist::store::postgres {

namespace {

using backend::InsertCounts;
using backend::TraceBatchCounts;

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

// The value types of the event insert's columns (trace_rows::TRACE_EVENT_INSERT_COLUMNS); the
// key columns agent_id_hash, trace_id, thought_id, event_type, attempt_index and ts are the
// parameters $9, $1, $2, $5, $6 and $7.
constexpr ColumnType T = ColumnType::Text, I4 = ColumnType::Int4, I8 = ColumnType::Int8, F8 = ColumnType::Float8,
                     B = ColumnType::Bool, J = ColumnType::Jsonb, TS = ColumnType::Timestamptz;
constexpr ColumnType EVENT_COLUMN_TYPES[] = {T, T, T, T,  T, I4, TS, T, T, T, T, J, I4, I4, F8, T, T, B, T, B,
                                             I8, T, T, T, T, T, TS, T, T, T, T, T, T, T, T, T, T, T, T};
static_assert(std::size(EVENT_COLUMN_TYPES) == trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT);

// The value types of the model-call columns (trace_rows::TRACE_LLM_CALL_COLUMNS).
constexpr ColumnType LLM_CALL_COLUMN_TYPES[] = {T, T, T,  I8, T,  I4, I4, TS, F8, T, T,  T, T,
                                                T, I4, I4, I4, I4, F8, T,  T,  I4, I4, T, T, T};
static_assert(std::size(LLM_CALL_COLUMN_TYPES) == trace_rows::TRACE_LLM_CALL_COLUMN_COUNT);

void add_event(ColumnArrays& cols, const TraceEventRow& row) {
  const trace_rows::AuditColumns audit = trace_rows::audit_columns(row);
  cols.text(row.trace_id);
  cols.text(row.thought_id);
  cols.opt_text(row.task_id);
  cols.opt_text(row.step_point);
  cols.text(schema::events::wire_str(row.event_type));
  cols.int4(static_cast<std::int32_t>(row.attempt_index));  // checked to fit before
  cols.timestamptz(row.ts);
  cols.opt_text(row.agent_name);
  cols.text(row.agent_id_hash);
  cols.opt_text(row.cognitive_state);
  cols.text(schema::envelope::wire_str(row.trace_level));
  cols.jsonb(trace_rows::payload_text(row));
  cols.int4(row.cost_llm_calls);
  cols.int4(row.cost_tokens);
  cols.float8(row.cost_usd);
  cols.text(row.signature);
  cols.text(row.signing_key_id);
  cols.boolean(row.signature_verified);
  cols.text(row.schema_version);
  cols.boolean(row.pii_scrubbed);
  cols.int8(audit.sequence_number);
  cols.opt_text(audit.entry_hash);
  cols.opt_text(audit.signature);
  cols.opt_text(row.original_content_hash);
  cols.opt_text(row.scrub_signature);
  cols.opt_text(row.scrub_key_id);
  cols.timestamptz(row.scrub_timestamp);
  cols.opt_text(row.agent_role);
  cols.opt_text(row.agent_template);
  cols.opt_text(row.deployment_domain);
  cols.opt_text(row.deployment_type);
  cols.opt_text(row.deployment_region);
  cols.opt_text(row.deployment_trust_mode);
  cols.text(types::wire_str(row.verification_source));
  cols.text(row.cohort_scope);
  cols.opt_text(row.cohort_target_id);
  cols.opt_text(row.signature_ml_dsa_65);
  cols.opt_text(row.pubkey_ml_dsa_65);
  cols.opt_text(row.pqc_key_id);
}

void add_llm_call(ColumnArrays& cols, const TraceLlmCallRow& row) {
  cols.text(row.trace_id);
  cols.text(row.thought_id);
  cols.opt_text(row.task_id);
  cols.int8(row.parent_event_id);
  cols.text(schema::events::wire_str(row.parent_event_type));
  cols.int4(static_cast<std::int32_t>(row.parent_attempt_index));  // checked to fit before
  cols.int4(static_cast<std::int32_t>(row.attempt_index));
  cols.timestamptz(row.ts);
  cols.float8(row.duration_ms);
  cols.text(row.handler_name);
  cols.text(row.service_name);
  cols.opt_text(row.model);
  cols.opt_text(row.base_url);
  cols.opt_text(row.response_model);
  cols.int4(row.prompt_tokens);
  cols.int4(row.completion_tokens);
  cols.int4(row.prompt_bytes);
  cols.int4(row.completion_bytes);
  cols.float8(row.cost_usd);
  cols.text(schema::events::wire_str(row.status));
  cols.opt_text(row.error_class);
  cols.int4(row.attempt_count);
  cols.int4(row.retry_count);
  cols.opt_text(row.prompt_hash);
  cols.opt_text(row.prompt);
  cols.opt_text(row.response_text);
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
// wins, as it would in a run of updates. Each thought's features travel once, in `texts`; a row
// names them by their 1-based place there.
class FeaturesByThought {
 public:
  explicit FeaturesByThought(std::span<const backend::FeaturesUpdate> entries) {
    for (const auto& e : entries) {
      const auto [at, added] = by_thought_.try_emplace(key(e.agent_id_hash, e.trace_id, e.thought_id), 0);
      if (added) {
        texts_.push_back(e.features_json);
        at->second = static_cast<std::int32_t>(texts_.size());
      } else {
        texts_[static_cast<std::size_t>(at->second - 1)] = e.features_json;
      }
    }
  }
  std::optional<std::int32_t> of(const TraceEventRow& row) const {
    const auto found = by_thought_.find(key(row.agent_id_hash, row.trace_id, row.thought_id));
    if (found == by_thought_.end()) return std::nullopt;
    return found->second;
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  static std::string key(std::string_view agent, std::string_view trace, std::string_view thought) {
    std::string k;
    k.reserve(agent.size() + trace.size() + thought.size() + 2);
    k.append(agent).push_back('\0');
    k.append(trace).push_back('\0');
    k.append(thought);
    return k;
  }
  std::unordered_map<std::string, std::int32_t> by_thought_;
  std::vector<std::string> texts_;
};

Result<std::vector<Param>> params_of(const ColumnArrays& cols) {
  if (cols.too_large()) return std::unexpected(backend_error("a value of the batch is too large for PostgreSQL"));
  return cols.params();
}

// Writes event rows in chunks of trace_rows::EVENT_ROWS_PER_STATEMENT with the deduplicating
// insert, in input order, so that of two rows with one key the first is stored. Each chunk is
// one statement of one array parameter per column; the rows come out of `unnest ... WITH
// ORDINALITY` in their order, which the planner knows, so ordering them costs no sort. With
// `inserted` given, each statement also
// reports which of its rows were new, by their position in `rows`. With `features` given, each
// new row carries its thought's features in the insert itself. Runs inside the caller's
// transaction.
Result<std::uint64_t> insert_events(Client& client, std::span<const TraceEventRow> rows, std::vector<bool>* inserted,
                                    const FeaturesByThought* features = nullptr) {
  // With features: the features of the batch's thoughts as one more parameter, and for each
  // row the place of its thought's features in it (an int4 column after the others).
  std::vector<ColumnType> types(EVENT_COLUMN_TYPES, EVENT_COLUMN_TYPES + trace_rows::TRACE_EVENT_INSERT_COLUMN_COUNT);
  if (features != nullptr) types.push_back(ColumnType::Int4);
  const std::string features_param = fmt::format("${}", types.size() + 1);
  const std::string columns = features != nullptr
                                  ? fmt::format("{}, extracted_features", trace_rows::TRACE_EVENT_INSERT_COLUMNS)
                                  : std::string(trace_rows::TRACE_EVENT_INSERT_COLUMNS);
  const std::string unnested = features != nullptr
                                   ? fmt::format("{}, features_at", trace_rows::TRACE_EVENT_INSERT_COLUMNS)
                                   : std::string(trace_rows::TRACE_EVENT_INSERT_COLUMNS);
  const std::string selected =
      features != nullptr
          ? fmt::format("{}, ({}::jsonb[])[features_at]", trace_rows::TRACE_EVENT_INSERT_COLUMNS, features_param)
          : std::string(trace_rows::TRACE_EVENT_INSERT_COLUMNS);
  std::uint64_t total = 0;
  for (const Chunk& chunk : chunks(rows.size(), trace_rows::EVENT_ROWS_PER_STATEMENT)) {
    ColumnArrays cols(types);
    std::vector<std::string> chunk_features;  // the features of the chunk's thoughts, each once
    std::unordered_map<std::int32_t, std::int32_t> chunk_place;
    for (std::size_t i = 0; i < chunk.count; ++i) {
      add_event(cols, rows[chunk.first + i]);
      if (features == nullptr) continue;
      const auto at = features->of(rows[chunk.first + i]);
      if (!at) {
        cols.int4(std::nullopt);
        continue;
      }
      const auto [place, added] = chunk_place.try_emplace(*at, static_cast<std::int32_t>(chunk_features.size() + 1));
      if (added) chunk_features.push_back(features->texts()[static_cast<std::size_t>(*at - 1)]);
      cols.int4(place->second);
    }
    std::vector<Param> params = DADUR_TRY(params_of(cols));
    if (features != nullptr) params.push_back(Param::jsonb_array(chunk_features));
    const std::string insert = fmt::format(
        "INSERT INTO zuzadezuz.trace_events ({}) SELECT {} FROM unnest({}) WITH ORDINALITY AS u ({}, ord) "
        "ORDER BY ord ON CONFLICT ({}) DO NOTHING",
        columns, selected, cols.unnest_arguments(), unnested, trace_rows::TRACE_EVENT_DEDUP_KEY);
    if (inserted == nullptr) {
      auto n = client.execute_prepared(insert, params);
      if (!n) return std::unexpected(backend_error(fmt::format("insert trace_events: {}", n.error().message)));
      total += *n;
      continue;
    }
    // The numbers of the rows the insert returned as new, found by their key among the chunk's
    // keys (the key columns' parameters once more); of a key's numbers the smallest is the row
    // that was stored.
    auto result = client.query_prepared(
        fmt::format("WITH ins AS ({} RETURNING event_id, {}) "
                    "SELECT MIN(k.ord) AS ord FROM ins JOIN unnest($9::text[], $1::text[], $2::text[], $5::text[], "
                    "$6::int4[], $7::text[]::timestamptz[]) WITH ORDINALITY AS k ({}, ord) "
                    "ON k.agent_id_hash = ins.agent_id_hash AND k.trace_id = ins.trace_id "
                    "AND k.thought_id = ins.thought_id AND k.event_type = ins.event_type "
                    "AND k.attempt_index = ins.attempt_index AND k.ts = ins.ts GROUP BY ins.event_id",
                    insert, trace_rows::TRACE_EVENT_DEDUP_KEY, trace_rows::TRACE_EVENT_DEDUP_KEY),
        params);
    if (!result) return std::unexpected(backend_error(fmt::format("insert trace_events: {}", result.error().message)));
    for (int r = 0; r < result->size(); ++r) {
      const auto ord = DADUR_TRY(safe_get_with<std::int64_t>(result->row(r), "ord", backend_error));
      (*inserted)[chunk.first + static_cast<std::size_t>(ord - 1)] = true;
    }
    total += static_cast<std::uint64_t>(result->size());
  }
  return total;
}

// Writes model-call rows in chunks, every row given, in input order.
Result<std::uint64_t> insert_llm_calls(Client& client, std::span<const TraceLlmCallRow* const> rows) {
  std::uint64_t total = 0;
  for (const Chunk& chunk : chunks(rows.size(), trace_rows::LLM_CALL_ROWS_PER_STATEMENT)) {
    ColumnArrays cols(LLM_CALL_COLUMN_TYPES);
    for (std::size_t i = 0; i < chunk.count; ++i) add_llm_call(cols, *rows[chunk.first + i]);
    const std::vector<Param> params = DADUR_TRY(params_of(cols));
    auto n = client.execute_prepared(
        fmt::format("INSERT INTO zuzadezuz.trace_llm_calls ({0}) SELECT {0} FROM unnest({1}) "
                    "WITH ORDINALITY AS u ({0}, ord) ORDER BY ord",
                    trace_rows::TRACE_LLM_CALL_COLUMNS, cols.unnest_arguments()),
        params);
    if (!n) return std::unexpected(backend_error(fmt::format("insert trace_llm_calls: {}", n.error().message)));
    total += *n;
  }
  return total;
}

// A write transaction. Its statements carry whole chunks of rows as array parameters; they
// are planned once for any values (a plan made for the values at hand would copy every array
// into the plan, megabytes per chunk, and plan the chunk anew each time), and prepared once
// per connection. The setting ends with the transaction.
Result<Transaction> begin(Client& client) {
  auto tx = Transaction::begin(client);
  if (!tx) return std::unexpected(backend_error(fmt::format("begin tx: {}", tx.error().message)));
  if (auto set = client.batch_execute("SET LOCAL plan_cache_mode = force_generic_plan"); !set) {
    return std::unexpected(backend_error(fmt::format("begin tx: {}", set.error().message)));
  }
  return std::move(*tx);
}

Result<void> commit(Transaction& tx, std::string_view label) {
  if (auto done = tx.commit(); !done) return std::unexpected(backend_error(fmt::format("{}: {}", label, done.error().message)));
  return {};
}


// Stores each entry's features on the rows of its thought, in one statement. With
// `skip_equal` (inside a transaction), rows that hold those features already (rows the same
// write inserted carry them) are left as they are, so that no row is rewritten for nothing.
Result<void> update_features(Client& client, std::span<const backend::FeaturesUpdate> entries, bool skip_equal = false) {
  std::vector<std::string> agents, traces, thoughts, features;
  for (const auto& e : entries) {
    agents.push_back(e.agent_id_hash);
    traces.push_back(e.trace_id);
    thoughts.push_back(e.thought_id);
    features.push_back(e.features_json);
  }
  if (skip_equal) {
    // Each thought's rows are found through the deduplication index, whose first columns are
    // the thought's key. Without statistics (a young table) the planner would rather combine
    // the single-column indexes of the agent and of the thought id, which reads every row of
    // an agent or of a reused thought id once per thought. The setting ends with the
    // transaction (or the savepoint the caller holds).
    if (auto set = client.batch_execute("SET LOCAL enable_bitmapscan = off"); !set) {
      return std::unexpected(backend_error(fmt::format("update_features_batch: {}", set.error().message)));
    }
  }
  const std::string update =
      fmt::format("UPDATE zuzadezuz.trace_events AS t SET extracted_features = u.features "
                  "FROM unnest($1::text[], $2::text[], $3::text[], $4::jsonb[]) AS u(agent_id_hash, trace_id, thought_id, "
                  "features) WHERE t.agent_id_hash = u.agent_id_hash AND t.trace_id = u.trace_id AND t.thought_id = "
                  "u.thought_id{}",
                  skip_equal ? " AND t.extracted_features IS DISTINCT FROM u.features" : "");
  const Param params[] = {Param::text_array(agents), Param::text_array(traces), Param::text_array(thoughts),
                          Param::jsonb_array(features)};
  // Inside the write transaction the statement is a prepared one; alone it keeps the plan the
  // server makes for its values.
  auto done = skip_equal ? client.execute_prepared(update, params) : client.execute(update, params);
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
