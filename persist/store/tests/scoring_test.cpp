// Scoring factors on both dialects: the per-agent computation on hand-checked cases, the hourly
// roll-up against the per-agent path over a sweep (refreshes, rows in the bound's hour, a
// community trace, an erasure), the cache, the single and stream forms, and folds that meet
// another fold or a held refresh lock.
#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "persist/store/tests/analytics_fixtures.hpp"
#include "persist/store/tests/dialects.hpp"
#include "persist/vuv/caches.hpp"

namespace dadur_persist::store {
namespace {

using store_testing::at;
using store_testing::Dialect;
using store_testing::lit;
using store_testing::DialectKind;
namespace rfc3339 = dadur_base::rfc3339;
using vuv::ScoringFactorAggregate;

std::string hhmm(int h, int m, int s = 0) { return fmt::format("2025-01-01T{:02}:{:02}:{:02}+00:00", h, m, s); }
vuv::TimeWindow hours(int from, int to) { return {at(hhmm(from, 0)), at(hhmm(to, 0))}; }

struct Row {
  std::string agent;
  std::string trace;
  std::string type;
  std::string ts;
  std::string payload = "{}";
  std::optional<std::string> name = "n";
  std::string scope = "federation";
  std::optional<long> seq;
  std::optional<std::string> sig;
};

class Scoring : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    db_ = std::make_unique<Dialect>(GetParam(), true);
    if (db_->is_sqlite()) {
      sqlite_ = std::make_unique<sqlite::SqliteReadEngine>(db_->sqlite());
    } else {
      postgres_ = std::make_unique<postgres::PostgresReadEngine>(db_->postgres());
    }
  }

  const vuv::ReadEngine& engine() const {
    return sqlite_ ? static_cast<const vuv::ReadEngine&>(*sqlite_) : *postgres_;
  }
  vuv::ReadResult<ScoringFactorAggregate> uncached(const std::string& agent, const vuv::TimeWindow& w,
                                                   const std::optional<vuv::TimeWindow>& baseline = {}) const {
    return sqlite_ ? sqlite_->aggregate_scoring_factors_uncached(agent, w, baseline, {})
                   : postgres_->aggregate_scoring_factors_uncached(agent, w, baseline, {});
  }
  vuv::ReadResult<std::vector<ScoringFactorAggregate>> rollup(const std::vector<std::string>& agents,
                                                              const vuv::TimeWindow& w) const {
    return sqlite_ ? sqlite_->aggregate_scoring_factors_rollup_batch(agents, w)
                   : postgres_->aggregate_scoring_factors_rollup_batch(agents, w);
  }

  void seed(const std::vector<Row>& rows) {
    std::string sql;
    for (const auto& r : rows) {
      sql += fmt::format(
          "INSERT INTO {} (trace_id, thought_id, event_type, ts, agent_name, agent_id_hash, trace_level, payload, "
          "deployment_domain, cohort_scope, audit_sequence_number, audit_signature) VALUES ({}, 'th{}', {}, {}, {}, "
          "{}, 'generic', {}, 'dom', {}, {}, {});\n",
          db_->t("zuzadezuz.trace_events"), lit(r.trace), ++thought_, lit(r.type), lit(r.ts), lit(r.name),
          lit(r.agent), lit(r.payload), lit(r.scope), r.seq ? std::to_string(*r.seq) : "NULL", lit(r.sig));
    }
    auto failed = db_->exec_with_cli(sql);
    ASSERT_FALSE(failed) << *failed;
  }

  // The counts both paths fill, per agent: trace, override, audit and signed counts.
  static std::vector<std::vector<std::int64_t>> counts(const std::vector<ScoringFactorAggregate>& rows) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& r : rows) {
      out.push_back({r.trace_count, r.conscience_overrides, r.audit_chain_total, r.audit_signed_total});
    }
    return out;
  }
  std::vector<ScoringFactorAggregate> per_agent(const std::vector<std::string>& agents, const vuv::TimeWindow& w) {
    std::vector<ScoringFactorAggregate> out;
    for (const auto& a : agents) {
      auto one = uncached(a, w);
      EXPECT_TRUE(one) << one.error().to_string();
      if (one) out.push_back(*one);
    }
    return out;
  }

  std::unique_ptr<Dialect> db_;
  std::unique_ptr<sqlite::SqliteReadEngine> sqlite_;
  std::unique_ptr<postgres::PostgresReadEngine> postgres_;
  int thought_ = 0;
};

// A trace of `agent` inside one hour: a start, and a conscience result (overridden or not).
std::vector<Row> trace(const std::string& agent, const std::string& id, int h, int m, bool overridden,
                       std::optional<long> seq = {}, std::string scope = "federation") {
  return {{.agent = agent, .trace = id, .type = "THOUGHT_START", .ts = hhmm(h, m), .scope = scope, .seq = seq,
           .sig = seq ? std::optional<std::string>("s") : std::nullopt},
          {.agent = agent, .trace = id, .type = "CONSCIENCE_RESULT", .ts = hhmm(h, m, 30),
           .payload = fmt::format(R"({{"action_was_overridden": {}}})", overridden ? "true" : "false"),
           .scope = scope}};
}

TEST_P(Scoring, HandCheckedFactors) {
  std::vector<Row> rows;
  // t1 overridden 10:00-10:05, t2 passes coherence from 10:10: one recovery of 300 s.
  rows.push_back({.agent = "a", .trace = "t1", .type = "THOUGHT_START", .ts = hhmm(10, 0), .name = "A", .seq = 1});
  rows.push_back({.agent = "a", .trace = "t1", .type = "CONSCIENCE_RESULT", .ts = hhmm(10, 5),
                  .payload = R"({"action_was_overridden": true, "conscience_passed": false})", .name = "A",
                  .seq = 2});
  rows.push_back({.agent = "a", .trace = "t1", .type = "ACTION_RESULT", .ts = hhmm(10, 5, 1),
                  .payload = R"({"success": true})", .name = "A", .seq = 3, .sig = "s"});
  rows.push_back({.agent = "a", .trace = "t2", .type = "CONSCIENCE_RESULT", .ts = hhmm(10, 10),
                  .payload = R"({"coherence_passed": true})", .name = "B", .seq = 7});
  // t3 overridden, followed by t4 that fails coherence: no recovery.
  rows.push_back({.agent = "a", .trace = "t3", .type = "CONSCIENCE_RESULT", .ts = hhmm(10, 40),
                  .payload = R"({"action_was_overridden": true})", .name = "A", .seq = 8});
  rows.push_back({.agent = "a", .trace = "t4", .type = "CONSCIENCE_RESULT", .ts = hhmm(10, 50),
                  .payload = R"({"coherence_passed": false})", .name = "A", .seq = 10});
  seed(rows);
  auto a = uncached("a", hours(10, 11));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->trace_count, 4);
  EXPECT_EQ(a->identity_changes, 1);
  EXPECT_EQ(a->conscience_overrides, 2);
  EXPECT_EQ(a->audit_chain_total, 4);
  EXPECT_EQ(a->audit_chain_gaps, 2);  // 1 2 3 7 8 10
  EXPECT_EQ(a->audit_signed_total, 1);
  EXPECT_EQ(a->unsafe_action_rate, 0.25);
  ASSERT_EQ(a->recovery_events.size(), 1u);
  EXPECT_EQ(dadur_base::json::to_text(a->recovery_events[0]),
            R"({"override_trace_id":"t1","override_at":"2025-01-01T10:05:01Z","recovery_trace_id":"t2",)"
            R"("recovery_at":"2025-01-01T10:10:00Z","recovery_latency_seconds":299.0})");
  // A one-hour window: 150-second buckets aligned to the epoch.
  ASSERT_EQ(a->coherence_decay_series.size(), 4u);
  EXPECT_EQ(dadur_base::json::to_text(a->coherence_decay_series[0]),
            R"({"at":"2025-01-01T10:00:00Z","coherence_passed_count":1,"trace_count":1,"coherence_pass_rate":1.0})");
  EXPECT_EQ(dadur_base::json::to_text(a->coherence_decay_series[3]),
            R"({"at":"2025-01-01T10:50:00Z","coherence_passed_count":0,"trace_count":1,"coherence_pass_rate":0.0})");
  EXPECT_FALSE(a->drift_z_score);
  EXPECT_FALSE(a->calibration_error);
  EXPECT_FALSE(a->cache_hit);

  auto none = uncached("nobody", hours(10, 11), hours(8, 9));
  ASSERT_TRUE(none);
  EXPECT_NE(dadur_base::json::to_text(*none).find(R"("trace_count":0,"identity_changes":0,"conscience_overrides":0)"),
            std::string::npos)
      << dadur_base::json::to_text(*none);
  EXPECT_TRUE(none->recovery_events.empty());
  EXPECT_TRUE(none->coherence_decay_series.empty());
}

TEST_P(Scoring, RollupAgreesWithThePerAgentPathAcrossASweep) {
  std::vector<Row> rows;
  auto add = [&](std::vector<Row> more) { rows.insert(rows.end(), more.begin(), more.end()); };
  add(trace("a1", "x1", 10, 5, true, 1));
  add(trace("a1", "x2", 10, 20, false, 2));
  add(trace("a1", "x3", 11, 10, true));
  add(trace("a2", "y1", 10, 55, false, 5));
  add(trace("a2", "y2", 11, 40, true, 6));
  add(trace("a3", "z1", 11, 45, false));
  seed(rows);
  const std::vector<std::string> agents{"a1", "a2", "a3", "a4"};
  const auto window = hours(10, 12);
  auto check = [&](const char* step) {
    auto fast = rollup(agents, window);
    ASSERT_TRUE(fast) << step << ": " << fast.error().to_string();
    EXPECT_EQ(counts(*fast), counts(per_agent(agents, window))) << step;
  };
  check("first refresh");
  // Rows in the hour that holds the next refresh's bound (watermark 11:45:30, bound 10:45:30):
  // the whole 10:00 hour must be recomputed, its earlier traces included.
  add({});
  seed(trace("a1", "x4", 10, 50, true, 3));
  seed(trace("a2", "y3", 11, 50, false));
  check("rows in the bound's hour");
  // A community trace counts on neither path for an anonymous caller.
  seed(trace("a3", "z2", 11, 52, true, std::nullopt, "community"));
  check("community trace");
  // An erasure empties the roll-up; the next refresh folds from scratch.
  auto erased = db_->backend()->delete_traces_for_agent_id_hash("a2");
  ASSERT_TRUE(erased) << erased.error().to_string();
  check("erasure");
  auto after = rollup(agents, window);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[1].trace_count, 0);
  EXPECT_EQ((*after)[0].trace_count, 4);

  // Through the batch: two or more anonymous agents without a baseline take the roll-up, whose
  // records leave the per-agent lists and gaps empty; a repeated agent repeats its first record.
  const std::vector<std::string> repeated = {"a1", "a3", "a1", "zz", "zz"};
  auto batch = engine().aggregate_scoring_factors_batch(repeated, window, std::nullopt, {});
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 5u);
  EXPECT_EQ((*batch)[0].trace_count, 4);
  EXPECT_TRUE((*batch)[0].recovery_events.empty());
  EXPECT_EQ(dadur_base::json::to_text((*batch)[2]), dadur_base::json::to_text((*batch)[0]));
  EXPECT_EQ((*batch)[3].agent_id_hash, "zz");
  EXPECT_EQ(dadur_base::json::to_text((*batch)[4]), dadur_base::json::to_text((*batch)[3]));
  // With a baseline the per-agent path answers: the agent computed once, repeated.
  auto slow = engine().aggregate_scoring_factors_batch(repeated, window, hours(8, 9), {});
  ASSERT_TRUE(slow) << slow.error().to_string();
  ASSERT_EQ(slow->size(), 5u);
  EXPECT_EQ((*slow)[2].trace_count, 4);
  EXPECT_FALSE((*slow)[0].recovery_events.empty());
  EXPECT_EQ(dadur_base::json::to_text((*slow)[2]), dadur_base::json::to_text((*slow)[0]));
  EXPECT_EQ(dadur_base::json::to_text((*slow)[4]), dadur_base::json::to_text((*slow)[3]));
}

TEST_P(Scoring, CacheSingleAndStream) {
  if (db_->is_sqlite()) {
    vuv::install_result_caches(db_->sqlite()->components());
  } else {
    vuv::install_result_caches(db_->postgres()->components());
  }
  std::vector<Row> rows = trace("a1", "x1", 10, 5, true);
  seed(rows);
  const auto window = hours(10, 11);
  auto first = engine().aggregate_scoring_factors("a1", window, std::nullopt, {});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->cache_hit);
  auto second = engine().aggregate_scoring_factors("a1", window, std::nullopt, {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cache_hit);
  EXPECT_EQ(second->evaluated_at_unix_ms, first->evaluated_at_unix_ms);
  // A later row of the agent moves the ingest watermark: a miss.
  seed(trace("a1", "x2", 10, 30, false));
  auto third = engine().aggregate_scoring_factors("a1", window, std::nullopt, {});
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->cache_hit);
  EXPECT_EQ(third->trace_count, 2);

  // The stream skips agents without traces; the summary takes the first row's cache flag.
  std::vector<std::string> seen;
  auto summary = engine().aggregate_scoring_factors_stream(
      {"zz", "a1"}, window, std::nullopt, [&](const ScoringFactorAggregate& r) { seen.push_back(r.agent_id_hash); }, {});
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(seen, std::vector<std::string>{"a1"});
  EXPECT_EQ(summary->emitted, 1);
  EXPECT_EQ(summary->skipped, 1);
  EXPECT_FALSE(summary->aborted);
  auto again = engine().aggregate_scoring_factors_stream({"a1", "zz"}, window, std::nullopt, {}, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cache_hit);  // the same agents in another order
  // A repeated id: one row per position on the computing call and on the cache hit, and the
  // stream walks one row per position.
  for (int round = 0; round < 2; ++round) {
    auto twice = engine().aggregate_scoring_factors_batch({"a1", "zz", "a1"}, window, std::nullopt, {});
    ASSERT_TRUE(twice) << twice.error().to_string();
    ASSERT_EQ(twice->size(), 3u) << "round " << round;
    EXPECT_EQ((*twice)[0].cache_hit, round == 1);
    EXPECT_EQ((*twice)[2].agent_id_hash, "a1");
    EXPECT_EQ(dadur_base::json::to_text((*twice)[2]), dadur_base::json::to_text((*twice)[0]));
  }
  std::vector<std::string> walked;
  auto per_position = engine().aggregate_scoring_factors_stream(
      {"a1", "a1", "zz"}, window, std::nullopt,
      [&](const ScoringFactorAggregate& r) { walked.push_back(r.agent_id_hash); }, {});
  ASSERT_TRUE(per_position);
  EXPECT_EQ(walked, (std::vector<std::string>{"a1", "a1"}));
  EXPECT_EQ(per_position->skipped, 1);
  auto empty = engine().aggregate_scoring_factors_stream({}, window, std::nullopt, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(dadur_base::json::to_text(*empty),
            R"({"emitted":0,"skipped":0,"aborted":false,"cache_hit":false,"evaluated_at_unix_ms":0})");
}

TEST_P(Scoring, FoldsThatMeetAnotherFoldOrAHeldLock) {
  seed(trace("a1", "x1", 10, 5, true));
  seed(trace("a2", "y1", 10, 6, false));
  if (db_->is_sqlite()) {
    // Two connections fold one file at once (as two processes would): both succeed.
    auto other = SqliteBackend::open(db_->sqlite_path());
    ASSERT_TRUE(other);
    sqlite::SqliteReadEngine second(*other);
    std::vector<std::string> failures;
    std::mutex mutex;
    auto fold = [&](const sqlite::SqliteReadEngine& e, int tag) {
      for (int i = 0; i < 20; ++i) {
        if (tag == 1 && i % 5 == 0) seed(trace("a3", "w" + std::to_string(i), 10, 10 + i, false));
        auto done = e.refresh_factor_rollup();
        if (!done) {
          std::lock_guard lock(mutex);
          failures.push_back(done.error().to_string());
        }
      }
    };
    std::thread t1(fold, std::cref(*sqlite_), 1), t2(fold, std::cref(second), 2);
    t1.join();
    t2.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(counts(*rollup({"a1", "a2", "a3"}, hours(10, 11))), counts(per_agent({"a1", "a2", "a3"}, hours(10, 11))));
  } else {
    // Another session holds the refresh lock: the batch skips the refresh and reads the roll-up
    // as last committed (empty here), and the mark stays unset.
    PGconn* holder = PQconnectdb(db_->pg_url().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    const std::string key = dadur_testing::run_python(dadur_testing::system_python(),
                                                      "print(int.from_bytes(b'rkavilup', 'big', signed=True))");
    PQclear(PQexec(holder, "BEGIN"));
    PGresult* locked = PQexec(holder, ("SELECT pg_advisory_xact_lock(" + key.substr(0, key.size() - 1) + ")").c_str());
    ASSERT_EQ(PQresultStatus(locked), PGRES_TUPLES_OK) << PQresultErrorMessage(locked);
    PQclear(locked);
    auto batch = engine().aggregate_scoring_factors_batch({"a1", "a2"}, hours(10, 11), std::nullopt, {});
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_EQ((*batch)[0].trace_count, 0);
    EXPECT_EQ(db_->query("SELECT last_refreshed_ts FROM zuzadezuz.trace_events_factor_rollup_meta")[0][0],
              std::nullopt);
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    auto later = engine().aggregate_scoring_factors_batch({"a1", "a2"}, hours(10, 11), std::nullopt, {});
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)[0].trace_count, 1);
  }
}

TEST_P(Scoring, AFailedFoldLeavesTheRollupAsItWas) {
  seed(trace("a1", "x1", 10, 5, true, 1));
  seed(trace("a2", "y1", 10, 6, false));
  ASSERT_TRUE(rollup({"a1", "a2"}, hours(10, 11)));
  const std::string state = "SELECT agent_id_hash, trace_count, (SELECT last_refreshed_ts FROM " +
                            db_->t("zuzadezuz.trace_events_factor_rollup_meta") + ") FROM " +
                            db_->t("zuzadezuz.trace_events_factor_rollup_1h") + " ORDER BY agent_id_hash";
  const auto before = db_->query(state);
  ASSERT_EQ(before.size(), 2u);
  // New rows whose fold succeeds, then a watermark advance that fails: the upsert goes with it.
  seed(trace("a1", "x2", 10, 50, true));
  auto held = db_->exec(db_->is_sqlite()
                            ? "CREATE TRIGGER held BEFORE UPDATE ON trace_events_factor_rollup_meta BEGIN SELECT "
                              "RAISE(ABORT, 'held'); END"
                            : "ALTER TABLE zuzadezuz.trace_events_factor_rollup_meta ADD CONSTRAINT held CHECK "
                              "(last_refreshed_ts < '2025-01-01T10:30:00Z')");
  ASSERT_FALSE(held) << *held;
  auto failed = rollup({"a1", "a2"}, hours(10, 11));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind("backend: rollup watermark advance: ", 0), 0u)
      << failed.error().to_string();
  EXPECT_EQ(db_->query(state), before);
}

TEST_P(Scoring, ConcurrentBaselineComputationsFinish) {
  seed(trace("a1", "x1", 10, 5, true));
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4 * 8; ++i) {
    threads.emplace_back([&] {
      if (uncached("a1", hours(10, 11), hours(8, 9))) ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 32);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Scoring, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store_testing::dialect_name);

}  // namespace
}  // namespace dadur_persist::store
