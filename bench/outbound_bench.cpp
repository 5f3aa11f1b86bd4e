// The durable outbound queue's rates on both dialects, each next to the raw rate of single-row
// INSERTs of the same rows into a plain table of the same columns with only a primary key, all
// in one run and one database:
//   enqueue       rows/s, bound: 60 % of the raw rate or more
//   claim32       rows/s, claims in batches of 32, each row marked delivered
//   cycle         rows/s, enqueue + claim + delivered + acknowledgement match + mark; bound: 20 %
// plus PostgreSQL claims with four concurrent workers, and the time the SQLite acknowledgement
// and TTL sweeps hold the connection over a backlog of 100,000 rows.
//
// The PostgreSQL case needs DADUR_TEST_PG_URL (a server started with scripts/pg-fixture).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "persist/store/postgres.hpp"
#include "persist/store/postgres/outbound_queue.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace ob = dadur_persist::outbound;
namespace store = dadur_persist::store;
using Clock = std::chrono::steady_clock;

constexpr std::string_view KEY_SQL =
    "INSERT INTO {0} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
    "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
    "persist_row_hash) VALUES ('{1}', 'AAAA', 'hybrid', 'node', 'ref', '2024-01-01T00:00:00Z', '{{}}', {2}, 'sig', "
    "'{1}', '2024-01-01T00:00:00Z', 'h')";

const std::string ENVELOPE(1024, 'e');

ob::types::Sha256 hash_of(std::uint64_t i) {
  ob::types::Sha256 h;
  h.fill(0x33);
  std::memcpy(h.data(), &i, sizeof i);
  return h;
}

double rate(std::size_t rows, Clock::duration d) {
  return static_cast<double>(rows) / std::chrono::duration<double>(d).count();
}

// Enqueue, claim-and-deliver and the full cycle on `queue`; `raw_insert(i)` writes one plain row.
void measure(benchmark::State& state, const ob::OutboundQueue& queue, const std::function<void(std::size_t)>& raw_insert,
             std::size_t n) {
  auto t = Clock::now();
  for (std::size_t i = 0; i < n; ++i) raw_insert(i);
  const double raw = rate(n, Clock::now() - t);

  t = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    auto id = queue.enqueue_outbound("node-a", "node-b", "Ping", "1.0.0", dadur_base::as_bytes(ENVELOPE), hash_of(i),
                                     1024, false, std::nullopt, 5, 3600, ob::types::Instant::now());
    if (!id) state.SkipWithError(id.error().to_string().c_str());
  }
  const double enqueue = rate(n, Clock::now() - t);

  t = Clock::now();
  std::size_t claimed = 0;
  for (;;) {
    auto rows = queue.claim_pending_outbound(32, 30, "bench");
    if (!rows || rows->empty()) break;
    for (const auto& row : *rows) (void)queue.mark_transport_delivered(row.queue_id, "http");
    claimed += rows->size();
  }
  const double claim = rate(claimed, Clock::now() - t);

  t = Clock::now();
  for (std::size_t block = 0; block < n / 32; ++block) {
    for (std::size_t i = 0; i < 32; ++i) {
      (void)queue.enqueue_outbound("node-a", "node-b", "Ping", "1.0.0", dadur_base::as_bytes(ENVELOPE),
                                   hash_of(1'000'000 + block * 32 + i), 1024, true, 30, 5, 3600,
                                   ob::types::Instant::now());
    }
    auto rows = queue.claim_pending_outbound(32, 30, "bench");
    for (const auto& row : rows.value()) {
      (void)queue.mark_transport_delivered(row.queue_id, "http");
      auto matched = queue.match_ack_to_outbound(row.body_sha256, std::string_view(row.destination_key_id));
      if (matched && *matched) (void)queue.mark_ack_received((*matched)->queue_id, dadur_base::as_bytes("ack"));
    }
  }
  const double cycle = rate(n / 32 * 32, Clock::now() - t);

  state.counters["raw_rows_per_s"] = raw;
  state.counters["enqueue_rows_per_s"] = enqueue;
  state.counters["enqueue_vs_raw"] = enqueue / raw;
  state.counters["enqueue_bound"] = 0.60;
  state.counters["claim32_rows_per_s"] = claim;
  state.counters["cycle_rows_per_s"] = cycle;
  state.counters["cycle_vs_raw"] = cycle / raw;
  state.counters["cycle_bound"] = 0.20;
}

constexpr std::string_view RAW_COLUMNS =
    "sender_key_id TEXT NOT NULL, destination_key_id TEXT NOT NULL, message_type TEXT NOT NULL, "
    "edge_schema_version TEXT NOT NULL, envelope_bytes {0} NOT NULL, body_sha256 {0} NOT NULL, "
    "body_size_bytes INTEGER NOT NULL, status TEXT NOT NULL, enqueued_at {1} NOT NULL, next_attempt_after {1} NOT NULL, "
    "last_attempt_at {1}, transport_delivered_at {1}, delivered_at {1}, abandoned_at {1}, abandoned_reason TEXT, "
    "attempt_count INTEGER NOT NULL DEFAULT 0, max_attempts INTEGER NOT NULL, ttl_seconds BIGINT NOT NULL, "
    "last_error_class TEXT, last_error_detail TEXT, last_transport TEXT, requires_ack {2} NOT NULL, "
    "ack_timeout_seconds BIGINT, ack_envelope_bytes {0}, ack_received_at {1}, claimed_until {1}, claimed_by TEXT";

void BM_SqliteOutboundQueue(benchmark::State& state) {
  dadur_testing::TempDir dir;
  auto backend = *store::SqliteBackend::open((dir / "bench.db").string());
  (void)backend->run_migrations();
  backend->with_connection([&](store::sqlite::Connection& c) {
    for (const char* k : {"node-a", "node-b"}) (void)c.execute_batch(fmt::format(KEY_SQL, "federation_keys", k, "X'00'"));
    return c.execute_batch(fmt::format("CREATE TABLE raw_outbound (queue_id TEXT PRIMARY KEY, {})",
                                       fmt::format(RAW_COLUMNS, "BLOB", "TEXT", "INTEGER")));
  });
  store::sqlite::SqliteOutboundQueue queue(backend);
  auto raw_insert = [&](std::size_t i) {
    const auto now = store::sqlite::outbound_time_text(ob::types::Instant::now());
    const auto hash = hash_of(i);
    backend->with_connection([&](store::sqlite::Connection& c) {
      auto stmt = *c.prepare(
          "INSERT INTO raw_outbound (queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, "
          "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, max_attempts, "
          "ttl_seconds, requires_ack, ack_timeout_seconds) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10, ?11, ?12, ?13, ?14)");
      const store::sqlite::Value values[] = {fmt::format("{:x}-1", i), std::string("node-a"), std::string("node-b"),
                                             std::string("Ping"), std::string("1.0.0"), dadur_base::to_bytes(ENVELOPE),
                                             dadur_base::Bytes(hash.begin(), hash.end()), std::int64_t{1024}, now, now,
                                             std::int64_t{5}, std::int64_t{3600}, std::int64_t{0}, std::monostate{}};
      (void)store::sqlite::bind_all(stmt, values);
      return stmt.step();
    });
  };
  for (auto _ : state) measure(state, queue, raw_insert, 4000);

  // A backlog of 100,000 rows awaiting an acknowledgement that has not timed out.
  backend->with_connection([&](store::sqlite::Connection& c) {
    return c.execute_batch(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
        "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, "
        "transport_delivered_at, max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) "
        "SELECT 'backlog-' || i, 'node-a', 'node-b', 'Ping', '1.0.0', X'00', randomblob(32), 1, 'awaiting_ack', '{0}', "
        "'{0}', '{0}', 5, 86400, 1, 3600 FROM n",
        store::sqlite::outbound_time_text(ob::types::Instant::now())));
  });
  auto t = Clock::now();
  (void)queue.sweep_ack_timeouts();
  state.counters["ack_sweep_100k_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  t = Clock::now();
  (void)queue.sweep_ttl_expired();
  state.counters["ttl_sweep_100k_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void BM_PostgresOutboundQueue(benchmark::State& state) {
  if (!dadur_testing::pg_server_url()) {
    state.SkipWithError("no PostgreSQL server (set DADUR_TEST_PG_URL)");
    return;
  }
  dadur_testing::PgDatabase db;
  auto backend = *store::PostgresBackend::connect(db.url());
  (void)backend->run_migrations();
  {
    auto client = *backend->checkout();
    for (const char* k : {"node-a", "node-b"}) {
      (void)client->batch_execute(fmt::format(KEY_SQL, "zuzadezuz.federation_keys", k, "'\\x00'::bytea"));
    }
    (void)client->batch_execute(fmt::format("CREATE TABLE raw_outbound (queue_id UUID PRIMARY KEY DEFAULT "
                                            "gen_random_uuid(), {})",
                                            fmt::format(RAW_COLUMNS, "BYTEA", "TIMESTAMPTZ", "BOOLEAN")));
  }
  store::postgres::PostgresOutboundQueue queue(backend);
  auto raw_insert = [&](std::size_t i) {
    auto client = *backend->checkout();
    const auto hash = hash_of(i);
    using store::postgres::Param;
    const Param params[] = {Param::text("node-a"), Param::text("node-b"), Param::text("Ping"), Param::text("1.0.0"),
                            Param::bytea(dadur_base::as_bytes(ENVELOPE)), Param::bytea(hash), Param::int4(1024),
                            Param::timestamptz(ob::types::Instant::now()), Param::int4(5), Param::int8(3600),
                            Param::boolean(false), Param::null(store::postgres::oid::INT8)};
    (void)client->query(
        "INSERT INTO raw_outbound (sender_key_id, destination_key_id, message_type, edge_schema_version, "
        "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, max_attempts, "
        "ttl_seconds, requires_ack, ack_timeout_seconds) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', now(), $8, $9, $10, $11, $12) RETURNING queue_id::text",
        params);
  };
  for (auto _ : state) measure(state, queue, raw_insert, 2000);

  // Four workers claiming at once.
  constexpr std::size_t BACKLOG = 4000;
  for (std::size_t i = 0; i < BACKLOG; ++i) {
    (void)queue.enqueue_outbound("node-a", "node-b", "Ping", "1.0.0", dadur_base::as_bytes(ENVELOPE),
                                 hash_of(5'000'000 + i), 1024, false, std::nullopt, 5, 3600, ob::types::Instant::now());
  }
  std::atomic<std::size_t> claimed{0};
  const auto t = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (;;) {
        auto rows = queue.claim_pending_outbound(32, 30, fmt::format("w{}", w));
        if (!rows || rows->empty()) return;
        for (const auto& row : *rows) (void)queue.mark_transport_delivered(row.queue_id, "http");
        claimed += rows->size();
      }
    });
  }
  for (auto& w : workers) w.join();
  state.counters["claim32_4_workers_rows_per_s"] = rate(claimed, Clock::now() - t);
}

BENCHMARK(BM_SqliteOutboundQueue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresOutboundQueue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
