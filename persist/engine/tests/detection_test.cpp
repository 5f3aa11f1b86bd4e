#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/engine/detection.hpp"
#include "persist/engine/tests/support.hpp"

namespace dadur_persist::engine {
namespace {

using namespace testing;
using derived::types::EventFilter;
using ::testing::StartsWith;

// Seeds `n` events: trace "t{i % 3}", detector "d{i % 2}", ts 2026-01-01 00:00:00 + i seconds.
void seed_events(const Engine& engine, int n) {
  exec_sql(engine,
           fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                       "INSERT INTO zuzadezuz_derived_detection_events (detection_id, trace_id, body_sha256, detector, "
                       "severity, cohort_cell, conformity_variant, conformity_payload, duzi_core_version, "
                       "ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) "
                       "SELECT printf('00000000-0000-4000-8000-%012d', i), 't' || (i % 3), zeroblob(32), 'd' || (i % 2), "
                       "'warning', '{{\"cell\":1}}', 'numeric', '{{\"v\":0.5}}', '1.0', 7, X'01', zeroblob(64), "
                       "zeroblob(3309), 'k', strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01 00:00:00', '+' || i || ' "
                       "seconds') FROM n",
                       n),
           fmt::format("INSERT INTO zuzadezuz_derived.detection_events (detection_id, trace_id, body_sha256, detector, "
                       "severity, cohort_cell, conformity_variant, conformity_payload, duzi_core_version, "
                       "ratchet_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) "
                       "SELECT ('00000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, 't' || (i % 3), "
                       "decode(repeat('00', 32), 'hex'), 'd' || (i % 2), 'warning', '{{\"cell\":1}}', 'numeric', "
                       "'{{\"v\":0.5}}', '1.0', 7, '\\x01', decode(repeat('00', 64), 'hex'), decode(repeat('00', 3309), "
                       "'hex'), 'k', TIMESTAMPTZ '2026-01-01 00:00:00+00' + i * INTERVAL '1 second' FROM "
                       "generate_series(1, {}) AS i",
                       n));
}

class Detection : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      DADUR_REQUIRE_PG();
      pg_.emplace();
      dsn_ = pg_->url();
    } else {
      dsn_ = "sqlite::memory:";
    }
    engine_.emplace(node_engine(dsn_, dir_.path()));
  }
  dadur_testing::TempDir dir_;
  std::optional<dadur_testing::PgDatabase> pg_;
  std::string dsn_;
  std::optional<Engine> engine_;
};

TEST_P(Detection, FiltersOrderAndTheCap) {
  seed_events(*engine_, 1005);
  const dadur_base::rfc3339::Instant base{1767225600, 0};  // 2026-01-01T00:00:00Z
  struct Case {
    EventFilter filter;
    std::size_t count;
    std::int64_t newest_offset;  // seconds after base of the first event
  } cases[] = {
      {{}, 1000, 1005},                                                   // the cap: the 1000 newest
      {{"t1", std::nullopt, std::nullopt}, 335, 1003},                    // i % 3 == 1
      {{std::nullopt, "d0", std::nullopt}, 502, 1004},                    // i % 2 == 0
      {{std::nullopt, std::nullopt, dadur_base::rfc3339::Instant{base.unix_seconds + 1000, 0}}, 6, 1005},
      {{std::nullopt, "d1", dadur_base::rfc3339::Instant{base.unix_seconds + 1000, 0}}, 3, 1005},
      {{"t2", "d1", dadur_base::rfc3339::Instant{base.unix_seconds + 990, 0}}, 2, 1001},  // i = 995, 1001
      {{"nope", std::nullopt, std::nullopt}, 0, 0},
  };
  for (const auto& c : cases) {
    auto events = run(engine_->get_detection_events(c.filter));
    ASSERT_TRUE(events.has_value()) << events.error().to_string();
    ASSERT_EQ(events->size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ((*events)[0].ts.unix_seconds, base.unix_seconds + c.newest_offset);
    for (std::size_t i = 1; i < events->size(); ++i) EXPECT_GT((*events)[i - 1].ts, (*events)[i].ts);
    EXPECT_EQ((*events)[0].severity, derived::types::DetectionSeverity::Warning);
    EXPECT_EQ((*events)[0].ratchet_calibration_version, 7);
    EXPECT_EQ((*events)[0].ml_dsa_65_sig.size(), 3309u);
  }
}

TEST_P(Detection, AnUndecodableRowFailsTheListing) {
  seed_events(*engine_, 3);
  exec_sql(*engine_,
           "PRAGMA ignore_check_constraints = ON; UPDATE zuzadezuz_derived_detection_events SET severity = 'loud' WHERE "
           "trace_id = 't1'; PRAGMA ignore_check_constraints = OFF;",
           "ALTER TABLE zuzadezuz_derived.detection_events DROP CONSTRAINT detection_events_severity_known; UPDATE "
           "zuzadezuz_derived.detection_events SET severity = 'loud' WHERE trace_id = 't1';");
  auto events = run(engine_->get_detection_events({}));
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error().to_string(), "backend: unknown severity in DB: loud");
  // Tombstones of erased traces are skipped, not decoded.
  exec_sql(*engine_,
           "UPDATE zuzadezuz_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, "
           "erased_at = '2026-02-01T00:00:00+00:00' WHERE trace_id = 't1'",
           "UPDATE zuzadezuz_derived.detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = NULL, "
           "erased_at = NOW() WHERE trace_id = 't1'");
  auto after = run(engine_->get_detection_events({}));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ(after->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Detection, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

TEST(DetectionSqlite, UnreadableTimeIsAnError) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite::memory:", dir.path());
  seed_events(engine, 1);
  exec_sql(engine, "UPDATE zuzadezuz_derived_detection_events SET ts = 'yesterday'", "");
  auto events = run(engine.get_detection_events({}));
  ASSERT_FALSE(events.has_value());
  EXPECT_THAT(events.error().to_string(), StartsWith("backend: ts decode: yesterday: "));
}

}  // namespace
}  // namespace dadur_persist::engine
