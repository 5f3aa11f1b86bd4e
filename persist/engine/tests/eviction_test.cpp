#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/engine/eviction.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace ev = federation::replication::eviction;
namespace dp = federation::replication::disk_pressure;
namespace json = dadur_base::json;
using federation::blobs::Sha256;
using federation::types::EmitAttestationInput;

Sha256 digest(std::uint8_t a, std::uint8_t b = 0) {
  Sha256 s{};
  s.fill(0x11);
  s[0] = a;
  s[31] = b;
  return s;
}

struct Seed {
  Sha256 sha;
  std::int64_t size;
  std::int64_t count;
  std::int64_t age_seconds;  // last read this long before now
};

// Seeds federation_blobs with the database's own client program (sqlite3 or psql).
void seed_rows(const Engine& engine, const std::string& dsn, const std::vector<Seed>& rows) {
  const auto now = dadur_base::rfc3339::Instant::now();
  std::string sql;
  const bool pg = engine.backend().postgres() != nullptr;
  for (const auto& r : rows) {
    const dadur_base::rfc3339::Instant at{now.unix_seconds - r.age_seconds, now.nanos};
    const auto when = dadur_base::rfc3339::format(at, dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::PlusZero);
    const auto hex = dadur_base::hex::encode(r.sha);
    if (pg) {
      sql += fmt::format(
          "INSERT INTO zuzadezuz.federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, access_count, "
          "last_accessed_at) VALUES ('\\x{}', 'inline', '\\x00', {}, {}, '{}');\n",
          hex, r.size, r.count, when);
    } else {
      sql += fmt::format(
          "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, access_count, last_accessed_at) "
          "VALUES (X'{}', 'inline', X'00', {}, {}, '{}');\n",
          hex, r.size, r.count, when);
    }
  }
  dadur_testing::ProcessResult result;
  if (pg) {
    result = dadur_testing::run_process({"psql", "-v", "ON_ERROR_STOP=1", "-q", dsn}, sql);
  } else {
    result = dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", dsn.substr(std::string("sqlite:///").size())}, sql);
  }
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

class Eviction : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) DADUR_REQUIRE_PG();
    dsn_ = dialect_dsn(GetParam(), dir_, pg_);
    engine_.emplace(node_engine(dsn_, dir_.path()));
    self_ = register_self(*engine_);
  }
  Engine with_budget(std::uint64_t budget, double fraction = 1.0, double half_life = 30.0) {
    auto config = std::make_shared<federation::replication::ReplicationConfig>();
    config->storage_budget_bytes = budget;
    config->evict_target_fraction = fraction;
    config->half_life_days = half_life;
    config->sweeper_interval = std::chrono::milliseconds(500);
    return Engine::with_replication_config_shared(*engine_, config);
  }
  std::vector<Sha256> remaining() {
    auto c = blob_store::sweep_candidates(engine_->backend(), 1000, 30.0);
    EXPECT_TRUE(c.has_value());
    std::vector<Sha256> out;
    for (const auto& x : *c) out.push_back(x.sha256);
    std::sort(out.begin(), out.end());
    return out;
  }
  void holds(const Sha256& sha) {
    const auto hex = dadur_base::hex::encode(sha);
    auto id = run(engine_->emit_attestation_self(EmitAttestationInput::with_envelope(
        federation::blobs::holds_bytes_attestation_type(sha),
        json::Object{{"kind", "holds_bytes"}, {"evidence_refs", json::Array{hex}}})));
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
  }
  dadur_testing::TempDir dir_;
  std::optional<dadur_testing::PgDatabase> pg_;
  std::string dsn_;
  std::optional<Engine> engine_;
  std::string self_;
};

// The order Python computes with 2**(-age/(h*86400)) scores, stable over the query order.
const char* kPythonOrder = R"PY(
import json, sys
rows, h = json.loads(sys.argv[1]), float(sys.argv[2])
def score(r):
    age = r["age"]
    factor = 1.0 if age <= 0 else 2 ** (-age / (h * 86400))
    return (r["count"] + 1) * factor
print(",".join(r["id"] for r in sorted(rows, key=score)))
)PY";

TEST_P(Eviction, RankingMatchesPythonScores) {
  const std::vector<Seed> seeds = {
      {digest(1), 10, 3, 30 * 86400},  // 2.0
      {digest(2), 10, 0, 60 * 86400},  // 0.25
      {digest(3), 10, 9, 15 * 86400},  // 7.07
      {digest(4), 10, 0, 0},           // 1.0
      {digest(5), 10, 5, 90 * 86400},  // 0.75
      {digest(6), 10, 1, 200 * 86400},
  };
  seed_rows(*engine_, dsn_, seeds);
  auto candidates = blob_store::sweep_candidates(engine_->backend(), 1000, 30.0);
  ASSERT_TRUE(candidates.has_value()) << candidates.error().to_string();
  ASSERT_EQ(candidates->size(), seeds.size());
  const auto now = dadur_base::rfc3339::Instant::now();
  ev::rank_candidates(*candidates, now, 30.0);
  std::string ours;
  json::Array rows;
  for (const auto& c : *candidates) {
    ours += (ours.empty() ? "" : ",") + std::to_string(c.sha256[0]);
  }
  for (const auto& s : seeds) {
    rows.push_back(json::Object{{"id", std::to_string(s.sha[0])}, {"count", s.count}, {"age", s.age_seconds}});
  }
  const auto python = dadur_testing::run_process(
      {dadur_testing::system_python(), "-c", kPythonOrder, json::to_text(json::Value(std::move(rows))), "30.0"});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(ours + "\n", python.out);
  EXPECT_DOUBLE_EQ(ev::eviction_score({digest(1), 0, 9, {now.unix_seconds - 15 * 86400, now.nanos}}, now, 30.0),
                   7.0710678118654755);
}

TEST_P(Eviction, SweepStopsOnceTheExcessIsFreedAndWithdrawsOnlyTheFullDigest) {
  // a and a2 share their first 8 hex digits; the node holds only a.
  const Sha256 a = digest(0xaa, 1), a2 = digest(0xaa, 2);
  seed_rows(*engine_, dsn_,
            {{a2, 100, 0, 400 * 86400}, {a, 100, 0, 300 * 86400}, {digest(3), 100, 0, 200 * 86400},
             {digest(4), 100, 50, 1}});
  ASSERT_EQ(federation::blobs::holds_bytes_attestation_type(a), federation::blobs::holds_bytes_attestation_type(a2));
  holds(a);
  // Budget 250 with fraction 1: total 400, excess 150, so the two coldest go (a2, then a).
  auto engine = with_budget(250);
  auto report = run(ev::sweep_evictions_once(engine));
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->bytes_before, 400u);
  EXPECT_EQ(report->bytes_after, 200u);
  EXPECT_EQ(report->rows_evicted, 2u);
  EXPECT_EQ(report->withdraws_emitted, 1u);  // for a only: a2's shared prefix names no holding of a2
  EXPECT_EQ(report->withdraws_failed, 0u);
  EXPECT_EQ(remaining(), (std::vector<Sha256>{digest(3), digest(4)}));
  auto listed = pqc::directory_of(engine_->backend())->list_attestations_by(self_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].attestation_type, "withdraws");
  EXPECT_EQ((*listed)[0].attestation_envelope.find("references_attestation_id")->as_string(), (*listed)[1].attestation_id);

  // At the target: nothing to do, totals reported as they are.
  auto idle = run(ev::sweep_evictions_once(with_budget(200)));
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle, (ev::SweepReport{200, 200, 0, 0, 0}));
  // No settings or an unlimited budget: zeros, nothing read.
  EXPECT_EQ(*run(ev::sweep_evictions_once(*engine_)), ev::SweepReport{});
  EXPECT_EQ(*run(ev::sweep_evictions_once(with_budget(federation::replication::UNLIMITED_BUDGET))), ev::SweepReport{});
  EXPECT_FALSE(ev::spawn_sweeper(*engine_, boost::asio::system_executor()).has_value());
}

TEST_P(Eviction, NoLocalSignerStillDeletesAndCountsTheFailure) {
  const Sha256 a = digest(0x21);
  seed_rows(*engine_, dsn_, {{a, 100, 0, 10}});
  holds(a);
  auto bare = Engine::with_replication_config_shared(Engine::from_shared(engine_->backend(), engine_->signer()),
                                                     with_budget(50).replication_config());
  auto report = run(ev::sweep_evictions_once(bare));
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->rows_evicted, 1u);
  EXPECT_EQ(report->withdraws_failed, 1u);
  EXPECT_EQ(report->withdraws_emitted, 0u);
}

TEST_P(Eviction, SweeperRunsEverySecondAndStops) {
  seed_rows(*engine_, dsn_, {{digest(1), 100, 0, 100}, {digest(2), 100, 0, 50}});
  std::vector<std::string> lines;
  std::mutex lock;
  const int token = dadur_base::log::add_observer([&](const dadur_base::log::Record& r) {
    if (r.target != "dadur_persist::engine") return;
    std::lock_guard g(lock);
    lines.push_back(r.message + " " + r.fields);
  });
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto sweeper = ev::spawn_sweeper(with_budget(100), io.get_executor());  // 500 ms becomes 1 s
  ASSERT_TRUE(sweeper.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto join = std::move(*sweeper).stop();
  EXPECT_EQ(join.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  guard.reset();
  runner.join();
  dadur_base::log::remove_observer(token);
  EXPECT_EQ(remaining(), (std::vector<Sha256>{digest(2)}));
  std::lock_guard g(lock);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("dadur-persist v3.4.0 sweeper cycle rows_evicted=1 bytes_freed=100"));
  EXPECT_THAT(lines[1], StartsWith("dadur-persist v3.4.0 sweeper: shutdown signal received"));
}

TEST_P(Eviction, ServingPerDiskPressureTier) {
  const Sha256 own = digest(0x31), proxied = digest(0x32), unknown = digest(0x33);
  ASSERT_TRUE(blob_store::put_inline_blob(engine_->backend(), own, {1, 2, 3}).has_value());
  ASSERT_TRUE(blob_store::put_inline_blob(engine_->backend(), proxied, {4, 5}).has_value());
  holds(own);
  auto channel = dp::DiskPressureChannel::create();
  auto engine = Engine::with_disk_pressure_state_shared(*engine_, dp::subscribe(channel));

  // Normal, warn and crit serve everything held and report NotHeld for the rest.
  for (auto tier : {dp::Tier::Normal, dp::Tier::Warn, dp::Tier::Crit}) {
    channel->publish(dp::DiskPressureSnapshot::for_tier(tier, 1000));
    auto body = run(engine.serve_blob_to_peer(proxied, "peer"));
    ASSERT_TRUE(body.has_value()) << body.error().to_string();
    EXPECT_EQ(std::get<federation::blobs::BlobBody::Inline>(body->body).bytes, (dadur_base::Bytes{4, 5}));
    auto missing = run(engine.serve_blob_to_peer(unknown, "peer"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "blob " + dadur_base::hex::encode(unknown) + " is not held by this substrate");
  }
  // Stop and host_at_risk serve only what this node holds.
  for (auto tier : {dp::Tier::Stop, dp::Tier::HostAtRisk}) {
    channel->publish(dp::DiskPressureSnapshot::for_tier(tier, 10));
    const std::string name(dp::tier_name(tier));
    auto served = run(engine.serve_blob_to_peer(own, "peer"));
    ASSERT_TRUE(served.has_value()) << served.error().to_string();
    for (const auto& sha : {proxied, unknown}) {
      auto refused = run(engine.serve_blob_to_peer(sha, "peer"));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().to_string(),
                "disk pressure (" + name +
                    "): refusing to serve federation-proxied content; local + family content is unaffected — fetch from "
                    "another holder");
    }
  }
  // Each serve counted one access; refusals counted none.
  auto candidates = blob_store::sweep_candidates(engine_->backend(), 1000, 30.0);
  ASSERT_TRUE(candidates.has_value());
  for (const auto& c : *candidates) {
    if (c.sha256 == own) {
      EXPECT_EQ(c.access_count, 2u);
    }
    if (c.sha256 == proxied) {
      EXPECT_EQ(c.access_count, 3u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Eviction, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

TEST(EvictionMath, TargetAndScoreEdges) {
  EXPECT_EQ(ev::eviction_target(1000, 0.92), 920u);
  EXPECT_EQ(ev::eviction_target(1000, 0.0), 0u);
  EXPECT_EQ(ev::eviction_target(1000, -1.0), 0u);
  EXPECT_EQ(ev::eviction_target(1000, std::nan("")), 0u);
  EXPECT_EQ(ev::eviction_target(1000, 1.5), 1000u);
  const auto now = dadur_base::rfc3339::Instant::now();
  const ev::EvictionCandidate future{{}, 0, 4, {now.unix_seconds + 100, 0}};
  EXPECT_EQ(ev::eviction_score(future, now, 30.0), 5.0);
  const ev::EvictionCandidate half_second{{}, 0, 4, {now.unix_seconds, now.nanos}};
  EXPECT_EQ(ev::eviction_score(half_second, now, 30.0), 5.0);
  const ev::EvictionCandidate one_half_life{{}, 0, 3, {now.unix_seconds - 30 * 86400, now.nanos}};
  EXPECT_EQ(ev::eviction_score(one_half_life, now, 30.0), 2.0);
  const ev::EvictionCandidate two_half_lives{{}, 0, 0, {now.unix_seconds - 60 * 86400, now.nanos}};
  EXPECT_EQ(ev::eviction_score(two_half_lives, now, 30.0), 0.25);
  const ev::EvictionCandidate old{{}, 0, 7, {now.unix_seconds - 1, now.nanos}};
  EXPECT_EQ(ev::eviction_score(old, now, 0.0), 0.0);
  EXPECT_EQ(ev::eviction_score(old, now, std::nan("")), 0.0);
}

}  // namespace
}  // namespace dadur_persist::engine
