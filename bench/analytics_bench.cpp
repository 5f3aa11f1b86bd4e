// The read engines' analytics over 100,000 trace-event rows of 200 agents, on SQLite (a file)
// and on PostgreSQL (when DADUR_TEST_PG_URL names a server).
//
// BM_Analytics prints, per dialect and operation, the engine's mean time next to the same
// statement with the same values run raw (SQLite C API, libpq) in the same run; "ratio" is the
// raw time over the engine's time, bound 0.90 or more. Then the per-agent scoring batch for the
// 200 agents, the roll-up path after one new hour next to the per-agent path (the speed-up), and
// cache hits per second.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "persist/vuv/caches.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;
using Clock = std::chrono::steady_clock;
namespace rfc3339 = dadur_base::rfc3339;

constexpr int ROWS = 100'000;
constexpr int AGENTS = 200;
constexpr int REPEATS = 5;

rfc3339::Instant at(const char* text) { return rfc3339::parse_strict(text)->instant; }

double mean_ms(const std::function<void()>& f, int repeats = REPEATS, bool warm = true) {
  if (warm) f();
  const auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / repeats;
}

void report(const char* dialect, const char* op, double engine, double raw) {
  fmt::print("{:<9} {:<28} engine {:9.2f} ms  raw {:9.2f} ms  ratio {:.2f} (bound 0.90)\n", dialect, op, engine, raw,
             raw / engine);
}

// Rows: agent i % 200, five events per trace, 48 hours from 2025-01-01, scores and flags.
std::string seed_sqlite() {
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO trace_events "
      "(trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, payload, deployment_domain, "
      "cohort_scope, audit_sequence_number, audit_signature) SELECT 't' || (i / 5), 'th' || i, CASE i % 5 WHEN 0 THEN "
      "'THOUGHT_START' WHEN 1 THEN 'DMA_RESULTS' WHEN 2 THEN 'IDMA_RESULT' WHEN 3 THEN 'CONSCIENCE_RESULT' ELSE "
      "'ACTION_RESULT' END, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1735689600 + (i * 172800 / {}), 'unixepoch'), "
      "'name' || ((i / 5) % {}), 'agent-' || ((i / 5) % {}), 'generic', json_object('csdma_plausibility_score', "
      "(i % 97) / 97.0, 'idma_k_eff', (i % 13) / 3.0, 'action_was_overridden', json(CASE WHEN i % 7 = 0 THEN 'true' "
      "ELSE 'false' END), 'coherence_passed', json('true'), 'success', json('true')), 'dom', 'federation', CASE WHEN "
      "i % 11 = 0 THEN NULL ELSE i END, 's' FROM n",
      ROWS - 1, ROWS, AGENTS, AGENTS);
}

std::string seed_pg() {
  return fmt::format(
      "INSERT INTO zuzadezuz.trace_events (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, "
      "trace_level, payload, deployment_domain, cohort_scope, audit_sequence_number, audit_signature) SELECT 't' || "
      "(i / 5), 'th' || i, CASE i % 5 WHEN 0 THEN 'THOUGHT_START' WHEN 1 THEN 'DMA_RESULTS' WHEN 2 THEN "
      "'IDMA_RESULT' WHEN 3 THEN 'CONSCIENCE_RESULT' ELSE 'ACTION_RESULT' END, to_timestamp(1735689600 + (i::bigint * "
      "172800 / {})), 'name' || ((i / 5) % {}), 'agent-' || ((i / 5) % {}), 'generic', "
      "jsonb_build_object('csdma_plausibility_score', (i % 97) / 97.0, 'idma_k_eff', (i % 13) / 3.0, "
      "'action_was_overridden', i % 7 = 0, 'coherence_passed', true, 'success', true), 'dom', 'federation', CASE WHEN "
      "i % 11 = 0 THEN NULL ELSE i END, 's' FROM generate_series(0, {}) AS i",
      ROWS, AGENTS, AGENTS, ROWS - 1);
}

// The raw statements, the same texts the engines run for an anonymous caller.
constexpr const char* OPEN = "(cohort_scope IN ('affiliations','species','biosphere','federation'))";

struct RawOp {
  const char* name;
  std::string sql;
  std::vector<std::string> values;  // texts; times as the dialect's bound text
};

std::vector<RawOp> raw_ops(bool sqlite) {
  const std::string te = sqlite ? "trace_events" : "zuzadezuz.trace_events";
  const std::string since = sqlite ? "2025-01-01T00:00:00+00:00" : "2025-01-01T00:00:00Z";
  const std::string until = sqlite ? "2025-01-03T00:00:00+00:00" : "2025-01-03T00:00:00Z";
  const std::string p = sqlite ? "?" : "$";
  std::vector<RawOp> ops;
  ops.push_back({"count_traces",
                 fmt::format("SELECT COUNT(DISTINCT trace_id){} AS n FROM {} WHERE {}", sqlite ? "" : "::bigint", te,
                             OPEN),
                 {}});
  ops.push_back({"aggregate_audit_chain",
                 fmt::format("SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL){0} AS audit_total, "
                             "COUNT(*) FILTER (WHERE audit_signature IS NOT NULL){0} AS audit_signed, COUNT(*) FILTER "
                             "(WHERE audit_entry_hash IS NOT NULL){0} AS audit_hashed FROM {1} WHERE deployment_domain = "
                             "{2}1 AND {3}",
                             sqlite ? "" : "::bigint", te, p, OPEN),
                 {"dom"}});
  ops.push_back({"hash_chain_gaps",
                 fmt::format("WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) "
                             "OVER w AS prev_seq, LAG(ts) OVER w AS prev_ts FROM {0} WHERE agent_id_hash = {1}1 AND ts "
                             ">= {1}2 AND ts < {1}3 AND {2} AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY "
                             "audit_sequence_number) ) SELECT prev_seq, seq, prev_ts, ts FROM ordered WHERE prev_seq IS "
                             "NOT NULL AND seq > prev_seq + 1 ORDER BY seq ASC",
                             te, p, OPEN),
                 {"agent-7", since, until}});
  ops.push_back(
      {"cross_agent_divergence",
       sqlite ? fmt::format("SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
                            "AVG(json_extract(payload, '$.csdma_plausibility_score')) AS mean, COUNT(*) AS sample_count "
                            "FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {} AND "
                            "event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT "
                            "NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0",
                            OPEN)
              : fmt::format(
                    "WITH per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, "
                    "AVG((payload->>'csdma_plausibility_score')::float8) AS mean, COUNT(*) FILTER (WHERE payload ? "
                    "'csdma_plausibility_score') AS sample_count FROM zuzadezuz.trace_events WHERE deployment_domain "
                    "= $1 AND ts >= $2 AND ts < $3 AND {} AND event_type = 'DMA_RESULTS' AND payload ? "
                    "'csdma_plausibility_score' GROUP BY agent_id_hash HAVING COUNT(*) > 0 ), domain_stats AS ( "
                    "SELECT AVG(mean) AS m, STDDEV_SAMP(mean) AS s FROM per_agent ) SELECT pa.agent_id_hash, "
                    "pa.agent_name, CASE WHEN ds.s IS NULL OR ds.s = 0.0 THEN 0.0::float8 ELSE (pa.mean - ds.m) / "
                    "ds.s END AS z_score, pa.sample_count FROM per_agent pa CROSS JOIN domain_stats ds ORDER BY ABS( "
                    "CASE WHEN ds.s IS NULL OR ds.s = 0.0 THEN 0.0::float8 ELSE (pa.mean - ds.m) / ds.s END ) DESC, "
                    "pa.agent_id_hash ASC",
                    OPEN),
       {"dom", since, until}});
  ops.push_back(
      {"conscience_override_rates",
       sqlite ? fmt::format(
                    "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) "
                    "AS deployment_domain, trace_id, MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract( "
                    "payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS was_overridden FROM trace_events "
                    "WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {} GROUP BY agent_id_hash, trace_id ) "
                    "SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS deployment_domain, "
                    "SUM(was_overridden) AS override_count, COUNT(*) AS trace_count FROM per_trace GROUP BY "
                    "agent_id_hash",
                    OPEN)
              : fmt::format(
                    "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) "
                    "AS deployment_domain, trace_id, BOOL_OR( (event_type = 'CONSCIENCE_RESULT' AND "
                    "(payload->>'action_was_overridden')::bool) ) AS was_overridden FROM zuzadezuz.trace_events WHERE "
                    "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {} GROUP BY agent_id_hash, trace_id ), "
                    "per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
                    "deployment_domain, SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END)::bigint AS override_count, "
                    "COUNT(*)::bigint AS trace_count FROM per_trace GROUP BY agent_id_hash ), dom AS ( SELECT "
                    "SUM(override_count)::float8 / NULLIF(SUM(trace_count), 0)::float8 AS domain_avg_rate FROM "
                    "per_agent ) SELECT pa.agent_id_hash, pa.agent_name, pa.deployment_domain, pa.override_count, "
                    "pa.trace_count, CASE WHEN pa.trace_count = 0 THEN 0.0::float8 ELSE pa.override_count::float8 / "
                    "pa.trace_count::float8 END AS override_rate, COALESCE(d.domain_avg_rate, 0.0::float8) AS "
                    "domain_avg_rate FROM per_agent pa CROSS JOIN dom d ORDER BY override_rate DESC, "
                    "pa.agent_id_hash ASC",
                    OPEN),
       {"dom", since, until}});
  return ops;
}

void run_raw_sqlite(sqlite3* db, const RawOp& op) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, op.sql.c_str(), -1, &st, nullptr);
  for (std::size_t i = 0; i < op.values.size(); ++i) {
    sqlite3_bind_text(st, static_cast<int>(i) + 1, op.values[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
  }
  sqlite3_finalize(st);
}

void run_raw_pg(PGconn* conn, const RawOp& op) {
  std::vector<const char*> values;
  for (const auto& v : op.values) values.push_back(v.c_str());
  PGresult* res = PQexecParams(conn, op.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 1);
  benchmark::DoNotOptimize(PQntuples(res));
  PQclear(res);
}

void measure(const char* dialect, const vuv::ReadEngine& engine, const std::function<void(const RawOp&)>& raw,
             bool sqlite) {
  const vuv::TimeWindow window{at("2025-01-01T00:00:00Z"), at("2025-01-03T00:00:00Z")};
  const auto ops = raw_ops(sqlite);
  const std::vector<std::function<void()>> calls{
      [&] { benchmark::DoNotOptimize(engine.count_traces({}, {})); },
      [&] {
        // The totals statement alone: a filter without an agent runs no gap statement.
        vuv::TraceFilter f;
        f.deployment_domain = "dom";
        benchmark::DoNotOptimize(engine.aggregate_audit_chain(f, {}));
      },
      [&] { benchmark::DoNotOptimize(engine.hash_chain_gaps("agent-7", window, {})); },
      [&] {
        benchmark::DoNotOptimize(
            engine.cross_agent_divergence("dom", window, vuv::DeviationMetric::CsdmaPlausibility, {}));
      },
      [&] { benchmark::DoNotOptimize(engine.conscience_override_rates("dom", window, {})); },
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const double e = mean_ms(calls[i]);
    const double r = mean_ms([&] { raw(ops[i]); });
    report(dialect, ops[i].name, e, r);
  }
  const vuv::TimeWindow base{at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z")};
  const vuv::TimeWindow comp{at("2025-01-02T00:00:00Z"), at("2025-01-03T00:00:00Z")};
  fmt::print("{:<9} {:<28} engine {:9.2f} ms (four statements)\n", dialect, "temporal_drift",
             mean_ms([&] { benchmark::DoNotOptimize(engine.temporal_drift("agent-7", base, comp, {})); }));
}

template <class Engine>
void scoring(const char* dialect, const Engine& engine, const store::ComponentHolder& holder) {
  std::vector<std::string> agents;
  for (int i = 0; i < AGENTS; ++i) agents.push_back(fmt::format("agent-{}", i));
  const vuv::TimeWindow window{at("2025-01-01T00:00:00Z"), at("2025-01-03T00:00:00Z")};
  const double per_agent = mean_ms(
      [&] {
        for (const auto& a : agents) benchmark::DoNotOptimize(engine.aggregate_scoring_factors_uncached(a, window, {}, {}));
      },
      1, false);
  (void)engine.refresh_factor_rollup();
  const double rollup = mean_ms([&] { benchmark::DoNotOptimize(engine.aggregate_scoring_factors_rollup_batch(agents, window)); }, 3);
  fmt::print("{:<9} scoring, 200 agents: per-agent path {:.1f} ms, roll-up path {:.1f} ms (speed-up {:.1f}x)\n",
             dialect, per_agent, rollup, per_agent / rollup);
  vuv::install_result_caches(holder.components());
  (void)engine.aggregate_scoring_factors_batch(agents, window, std::nullopt, {});
  const auto start = Clock::now();
  int hits = 0;
  while (Clock::now() - start < std::chrono::seconds(1)) {
    auto r = engine.aggregate_scoring_factors_batch({"agent-1", "agent-2"}, window, std::nullopt, {});
    hits += r && !r->empty() && r->front().cache_hit;
  }
  fmt::print("{:<9} cache hits per second (two-agent batch, watermark statement included): {}\n", dialect, hits);
}

void BM_Analytics(benchmark::State& state) {
  for (auto _ : state) {
    dadur_testing::TempDir dir;
    const std::string path = (dir / "bench.db").string();
    auto lite = *store::SqliteBackend::open(path);
    (void)lite->run_migrations();
    lite->with_connection([&](store::sqlite::Connection& c) { (void)c.execute_batch(seed_sqlite()); });
    store::sqlite::SqliteReadEngine sq(lite);
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    measure("sqlite", sq, [&](const RawOp& op) { run_raw_sqlite(raw, op); }, true);
    scoring("sqlite", sq, *lite);
    sqlite3_close(raw);

    if (dadur_testing::pg_server_url()) {
      dadur_testing::PgDatabase db;
      auto pg = *store::PostgresBackend::connect(db.url());
      (void)pg->run_migrations();
      PGconn* conn = PQconnectdb(db.url().c_str());
      PQclear(PQexec(conn, seed_pg().c_str()));
      PQclear(PQexec(conn, "ANALYZE zuzadezuz.trace_events"));
      store::postgres::PostgresReadEngine engine(pg);
      measure("postgres", engine, [&](const RawOp& op) { run_raw_pg(conn, op); }, false);
      scoring("postgres", engine, *pg);
      PQfinish(conn);
    }
  }
}
BENCHMARK(BM_Analytics)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
