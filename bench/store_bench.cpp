// Rows per second of a batched insert into trace_events, in the form the batch insert of each
// back end uses: SQLite prepares one single-row statement and runs it per row inside one
// transaction; PostgreSQL sends all rows of a batch as one multi-row statement with 39 bound
// values per row, inside a transaction. The PostgreSQL cases need DADUR_TEST_PG_URL (a server
// started with scripts/pg-fixture); without it they are skipped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::store;

constexpr const char* COLUMNS =
    "trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash, "
    "cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, "
    "signature_verified, schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, agent_template, "
    "deployment_domain, deployment_type, deployment_region, deployment_trust_mode, verification_source, "
    "cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id";
constexpr const char* CONFLICT = " ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";
constexpr int COLUMN_COUNT = 39;

const std::string PAYLOAD =
    R"({"csdma_plausibility_score":0.82,"dsdma_domain_alignment":0.77,"reasoning":"the user asked for a summary )"
    R"(of the quarterly figures; the relevant context was retrieved and checked against the policy","selected_action":)"
    R"("speak","audit_sequence_number":42,"audit_entry_hash":"4f3c9a","audit_signature":"c2lnbmF0dXJl"})";

// The 39 values of one row, as text (NULL as none), in column order.
std::vector<std::optional<std::string>> row_values(std::uint64_t n) {
  const std::string id = std::to_string(n);
  return {"trace-" + id, "thought-" + id, "task-1", "step", "DMA_RESULTS", "0", "2024-05-01T12:00:00.123Z",
          "agent", "agent-hash-0001", "engaged", "detailed", PAYLOAD, "1", "512", "0.0021",
          std::string(88, 's'), "key-0001", "1", "2.7.9", "1", "42", "4f3c9a", "c2lnbmF0dXJl",
          std::string(64, 'a'), std::string(88, 'n'), "node-key", "2024-05-01T12:00:01Z", "assistant", "default",
          "finance", "production", "eu", "strict", "persist", "federation", std::nullopt, std::nullopt,
          std::nullopt, std::nullopt};
}

std::atomic<std::uint64_t> next_row{0};

// The migration phase logs at info each time a case sets up its database.
const bool quiet = [] {
  dadur_base::log::set_filter("warn");
  return true;
}();

void BM_SqliteBatchInsert(benchmark::State& state) {
  dadur_testing::TempDir dir;
  auto backend = SqliteBackend::open((dir / "bench.db").string());
  if (!backend || !(*backend)->run_migrations()) {
    state.SkipWithError("sqlite set-up failed");
    return;
  }
  std::string placeholders;
  for (int i = 1; i <= COLUMN_COUNT; ++i) placeholders += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  const std::string sql = fmt::format("INSERT INTO trace_events ({}) VALUES ({}){}", COLUMNS, placeholders, CONFLICT);
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (std::uint64_t i = 0; i < batch; ++i) rows.push_back(row_values(next_row++));
    state.ResumeTiming();
    const bool ok = (*backend)->with_connection([&](sqlite::Connection& conn) {
      if (!conn.execute_batch("BEGIN DEFERRED")) return false;
      auto stmt = conn.prepare(sql);
      if (!stmt) return false;
      for (const auto& row : rows) {
        for (int c = 0; c < COLUMN_COUNT; ++c) {
          if (!stmt->bind(c + 1, sqlite::opt_text(row[static_cast<std::size_t>(c)]))) return false;
        }
        if (!stmt->step() || !stmt->reset()) return false;
      }
      return conn.execute_batch("COMMIT").has_value();
    });
    if (!ok) state.SkipWithError("sqlite insert failed");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(batch * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PostgresBatchInsert(benchmark::State& state) {
  if (!dadur_testing::pg_server_url()) {
    state.SkipWithError("no PostgreSQL server (set DADUR_TEST_PG_URL)");
    return;
  }
  dadur_testing::PgDatabase db;
  auto backend = PostgresBackend::connect(db.url());
  if (!backend || !(*backend)->run_migrations()) {
    state.SkipWithError("postgres set-up failed");
    return;
  }
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  std::string sql = fmt::format("INSERT INTO zuzadezuz.trace_events ({}) VALUES ", COLUMNS);
  for (std::uint64_t r = 0; r < batch; ++r) {
    sql += r == 0 ? "(" : ",(";
    for (int c = 1; c <= COLUMN_COUNT; ++c) sql += fmt::format("{}${}", c == 1 ? "" : ",", r * COLUMN_COUNT + c);
    sql += ")";
  }
  sql += CONFLICT;
  // The value types of the columns that are not text.
  const auto type_of = [](int c) -> unsigned {
    switch (c) {
      case 5: case 12: case 13: return postgres::oid::INT4;
      case 6: case 26: return postgres::oid::TIMESTAMPTZ;
      case 11: return postgres::oid::JSONB;
      case 14: return postgres::oid::FLOAT8;
      case 17: case 19: return postgres::oid::BOOL;
      case 20: return postgres::oid::INT8;
      default: return postgres::oid::TEXT;
    }
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<postgres::Param> params;
    params.reserve(batch * COLUMN_COUNT);
    for (std::uint64_t r = 0; r < batch; ++r) {
      const auto values = row_values(next_row++);
      for (int c = 0; c < COLUMN_COUNT; ++c) {
        const auto& v = values[static_cast<std::size_t>(c)];
        params.push_back(postgres::Param{type_of(c), v, false});
      }
    }
    state.ResumeTiming();
    auto client = (*backend)->get_client();
    if (!client || !(*client)->batch_execute("START TRANSACTION") || !(*client)->execute(sql, params) ||
        !(*client)->batch_execute("COMMIT")) {
      state.SkipWithError("postgres insert failed");
      break;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(batch * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_SqliteBatchInsert)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresBatchInsert)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
