// The maintenance records without a database: the identifier rule and its message, the limits
// of the retention cutoff, the saturation of elapsed milliseconds and the JSON forms.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

#include "persist/maintenance/archive_modules.hpp"
#include "persist/maintenance/types.hpp"

namespace {

using namespace dadur_persist::maintenance;
namespace rfc3339 = dadur_base::rfc3339;
namespace json = dadur_base::json;

TEST(ValidateSqlIdentifier, AcceptsSnakeCaseTableOrSchemaTable) {
  for (const char* good : {"trace_events", "_t", "zuzadezuz.trace_events", "a1", "a.b", "_._"}) {
    EXPECT_TRUE(validate_sql_identifier(good)) << good;
  }
  const struct {
    std::string name;
    std::string quoted;
  } bad[] = {
      {"", R"("")"},           {".", R"(".")"},         {"a.", R"("a.")"},     {".a", R"(".a")"},
      {"a..b", R"("a..b")"},   {"a.b.c", R"("a.b.c")"}, {"Trace", R"("Trace")"}, {"1abc", R"("1abc")"},
      {"a-b", R"("a-b")"},     {"a b", R"("a b")"},     {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\"b\\", R"("a\"b\\")"}, {"t\tr\rn\n", R"("t\tr\rn\n")"}, {std::string("x\x01", 2), R"("x\u{1}")"},
  };
  for (const auto& c : bad) {
    auto refused = validate_sql_identifier(c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().to_string(), "invalid argument: invalid SQL identifier " + c.quoted +
                                               " (expected snake_case `table` or `schema.table`)");
    EXPECT_EQ(refused.error().kind_string(), "maintenance_invalid_argument");
  }
}

TEST(RetentionCutoff, KeepsTheFractionAndRefusesWhatCannotBeHeld) {
  const rfc3339::Instant now{1'767'355'200, 250'000'000};
  EXPECT_EQ(types::retention_cutoff(now, 0), now);
  EXPECT_EQ(types::retention_cutoff(now, 3600), (rfc3339::Instant{1'767'351'600, 250'000'000}));
  EXPECT_THROW(types::retention_cutoff(now, types::MAX_MIN_KEEP_SECS + 1), std::out_of_range);
  EXPECT_THROW(types::retention_cutoff(now, types::MAX_MIN_KEEP_SECS), std::out_of_range);  // before year -262143
  EXPECT_NO_THROW(types::retention_cutoff(now, 8'000'000'000'000ULL));
}

TEST(PolicyNumbers, RefusesWhatTheStoredFormCannotHold) {
  RetentionPolicy ok{.min_keep_secs = types::MAX_MIN_KEEP_SECS, .time_column = "ts",
                     .pressure_trigger_bytes = types::MAX_POLICY_NUMBER,
                     .pressure_target_bytes = types::MAX_POLICY_NUMBER, .interval_secs = types::MAX_POLICY_NUMBER};
  EXPECT_TRUE(types::validate_policy_numbers(ok));
  const struct {
    RetentionPolicy policy;
    std::string message;
  } cases[] = {
      {{.min_keep_secs = 9'223'372'036'854'776ULL, .time_column = "ts"},
       "invalid argument: min_keep_secs must be at most 9223372036854775, got 9223372036854776"},
      {{.min_keep_secs = 1ULL << 63, .time_column = "ts"},
       "invalid argument: min_keep_secs must be at most 9223372036854775, got 9223372036854775808"},
      {{.time_column = "ts", .pressure_trigger_bytes = 1ULL << 63},
       "invalid argument: pressure_trigger_bytes must be at most 9223372036854775807, got 9223372036854775808"},
      {{.time_column = "ts", .pressure_target_bytes = ~0ULL},
       "invalid argument: pressure_target_bytes must be at most 9223372036854775807, got 18446744073709551615"},
      {{.time_column = "ts", .interval_secs = 1ULL << 63},
       "invalid argument: interval_secs must be at most 9223372036854775807, got 9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto refused = types::validate_policy_numbers(c.policy);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().to_string(), c.message);
  }
}

TEST(ElapsedMs, WholeMillisecondsSaturatingAtTheLargestUnsigned32) {
  using namespace std::chrono;
  EXPECT_EQ(types::elapsed_ms(nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(types::elapsed_ms(seconds(3) + milliseconds(7)), 3007u);
  EXPECT_EQ(types::elapsed_ms(milliseconds(4'294'967'295LL)), 4'294'967'295u);
  EXPECT_EQ(types::elapsed_ms(milliseconds(4'294'967'296LL)), 4'294'967'295u);
  EXPECT_EQ(types::elapsed_ms(hours(24 * 365 * 100)), 4'294'967'295u);
}

TEST(ArchiveWindow, DefaultsAndTheClamp) {
  EXPECT_EQ(archive::window_or(ArchiveWindow::substrate_default(), 7), 7u);
  EXPECT_EQ(archive::window_or(ArchiveWindow::custom(0), 7), 0u);
  EXPECT_EQ(archive::window_or(ArchiveWindow::custom(~0ULL), 7), types::MAX_ARCHIVE_WINDOW_SECS);
}

TEST(MaintenanceJson, CompactFormsInFieldOrder) {
  RetentionPolicy flat{.min_keep_secs = 604800, .time_column = "ts", .interval_secs = 86400};
  EXPECT_EQ(json::to_text(flat), R"({"min_keep_secs":604800,"time_column":"ts","interval_secs":86400})");
  RetentionPolicyRow row{"a.b", {.min_keep_secs = 1, .time_column = "t", .pressure_trigger_bytes = 2,
                                 .pressure_target_bytes = 3, .interval_secs = 4}};
  EXPECT_EQ(json::to_text(row), R"({"table_name":"a.b","policy":{"min_keep_secs":1,"time_column":"t",)"
                                R"("pressure_trigger_bytes":2,"pressure_target_bytes":3,"interval_secs":4}})");
  EXPECT_EQ(json::to_text(RetentionReport{"t", true, 3, 4096, false}),
            R"({"table_name":"t","swept":true,"rows_deleted":3,"db_size_bytes":4096,"exhausted":false})");
  EXPECT_EQ(json::to_text(PruneReport{}), R"({"entries_removed":0,"new_anchor_id":null})");
  MaintenanceReport m{.vacuum = {"sqlite", 5}, .archive = {{{"telemetry", 1}}, 1},
                      .started_at = {1'767'355'200, 0}, .elapsed_ms = 9};
  EXPECT_EQ(json::to_text(m), R"({"vacuum":{"dialect":"sqlite","elapsed_ms":5},"archive":{"per_module":{"telemetry":1},)"
                              R"("total_removed":1},"started_at":"2026-01-02T12:00:00Z","elapsed_ms":9})");
  m.started_at.nanos = 5'000'000;
  EXPECT_NE(json::to_text(m).find(R"("started_at":"2026-01-02T12:00:00.005Z")"), std::string::npos);
}

}  // namespace
