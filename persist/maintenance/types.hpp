// Records of the maintenance component and their JSON forms (written only, compact, keys in
// field order), and the identifier rule that guards every table and column name before it
// reaches SQL text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/maintenance/maintenance.hpp"

namespace dadur_persist::maintenance::types {

// One governed table's policy. Both pressure values set: the table is swept only while the
// database is at least `pressure_trigger_bytes` large; otherwise every pass sweeps. Rows younger
// than `min_keep_secs` are never deleted. `interval_secs` is advisory (stored and returned).
struct RetentionPolicy {
  std::uint64_t min_keep_secs = 0;
  std::string time_column;
  std::optional<std::uint64_t> pressure_trigger_bytes;
  std::optional<std::uint64_t> pressure_target_bytes;
  std::uint64_t interval_secs = 86400;
  bool operator==(const RetentionPolicy&) const = default;
};

struct RetentionPolicyRow {
  std::string table_name;  // `table` or `schema.table`
  RetentionPolicy policy;
  bool operator==(const RetentionPolicyRow&) const = default;
};

// One policy's outcome in a retention pass.
struct RetentionReport {
  std::string table_name;
  bool swept = false;
  std::uint64_t rows_deleted = 0;
  std::uint64_t db_size_bytes = 0;  // measured before the DELETE
  bool exhausted = false;           // a swept, gated policy still at or above its target
  bool operator==(const RetentionReport&) const = default;
};

// The cutoff of an archive run: each module's own default, or one custom window in seconds
// (the telemetry module then ages its rows by `observed_at` instead of `expires_at`).
struct ArchiveWindow {
  std::optional<std::uint64_t> custom_seconds;
  static ArchiveWindow substrate_default() { return {}; }
  static ArchiveWindow custom(std::uint64_t seconds) { return {seconds}; }
};

// The largest custom window used: the span from 0001-01-01 to 1970-01-01. From any present time
// the cutoff stays inside the years both SQLite's date functions and PostgreSQL intervals hold,
// and a longer window would delete no other row.
inline constexpr std::uint64_t MAX_ARCHIVE_WINDOW_SECS = 62'135'596'800;

struct ArchiveReport {
  std::map<std::string, std::uint64_t> per_module;  // "telemetry", "secrets_access_log", "incidents", "federation_keys_expired"
  std::uint64_t total_removed = 0;
};

struct VacuumReport {
  std::string dialect;  // "sqlite" or "postgres"
  std::uint32_t elapsed_ms = 0;
};

struct MaintenanceReport {
  VacuumReport vacuum;
  ArchiveReport archive;
  dadur_base::rfc3339::Instant started_at;
  std::uint32_t elapsed_ms = 0;
};

// The audit-chain prune's report: nothing is pruned in this system.
struct PruneReport {
  std::uint64_t entries_removed = 0;
  std::optional<std::string> new_anchor_id;
};

inline auto json_record(dadur_base::json::Tag<RetentionPolicy>) {
  using dadur_base::json::field;
  using R = RetentionPolicy;
  return dadur_base::json::record<R>("RetentionPolicy", field("min_keep_secs", &R::min_keep_secs),
                                     field("time_column", &R::time_column),
                                     field("pressure_trigger_bytes", &R::pressure_trigger_bytes),
                                     field("pressure_target_bytes", &R::pressure_target_bytes),
                                     field("interval_secs", &R::interval_secs));
}
inline auto json_record(dadur_base::json::Tag<RetentionPolicyRow>) {
  using dadur_base::json::field;
  using R = RetentionPolicyRow;
  return dadur_base::json::record<R>("RetentionPolicyRow", field("table_name", &R::table_name),
                                     field("policy", &R::policy));
}
inline auto json_record(dadur_base::json::Tag<RetentionReport>) {
  using dadur_base::json::field;
  using R = RetentionReport;
  return dadur_base::json::record<R>("RetentionReport", field("table_name", &R::table_name), field("swept", &R::swept),
                                     field("rows_deleted", &R::rows_deleted),
                                     field("db_size_bytes", &R::db_size_bytes), field("exhausted", &R::exhausted));
}
inline auto json_record(dadur_base::json::Tag<ArchiveReport>) {
  using dadur_base::json::field;
  using R = ArchiveReport;
  return dadur_base::json::record<R>("ArchiveReport", field("per_module", &R::per_module),
                                     field("total_removed", &R::total_removed));
}
inline auto json_record(dadur_base::json::Tag<VacuumReport>) {
  using dadur_base::json::field;
  using R = VacuumReport;
  return dadur_base::json::record<R>("VacuumReport", field("dialect", &R::dialect), field("elapsed_ms", &R::elapsed_ms));
}
inline auto json_record(dadur_base::json::Tag<MaintenanceReport>) {
  using dadur_base::json::field;
  using R = MaintenanceReport;
  return dadur_base::json::record<R>("MaintenanceReport", field("vacuum", &R::vacuum), field("archive", &R::archive),
                                     field("started_at", &R::started_at), field("elapsed_ms", &R::elapsed_ms));
}
inline auto json_record(dadur_base::json::Tag<PruneReport>) {
  using dadur_base::json::field;
  using R = PruneReport;
  return dadur_base::json::record<R>("PruneReport", field("entries_removed", &R::entries_removed),
                                     field("new_anchor_id", &R::new_anchor_id).write_null());
}

// One or two dot-separated parts, each non-empty, starting with a-z or "_", holding only a-z,
// 0-9 and "_". Failure: invalid argument "invalid SQL identifier {quoted name} (expected
// snake_case `table` or `schema.table`)".
std::expected<void, Error> validate_sql_identifier(std::string_view name);

// The largest number a policy may hold (the stored form is a signed 64-bit integer), and the
// largest floor whose cutoff can be computed.
inline constexpr std::uint64_t MAX_POLICY_NUMBER = 9'223'372'036'854'775'807ULL;
inline constexpr std::uint64_t MAX_MIN_KEEP_SECS = 9'223'372'036'854'775ULL;

// Refuses (invalid argument) a number above MAX_POLICY_NUMBER and a floor above
// MAX_MIN_KEEP_SECS, so that nothing is stored that reads back differently or breaks later passes.
std::expected<void, Error> validate_policy_numbers(const RetentionPolicy& policy);

// `now` minus `min_keep_secs` whole seconds. A floor above MAX_MIN_KEEP_SECS, or a cutoff before
// the earliest instant the date-time type holds, throws std::out_of_range (a stored row written
// around set_retention): the pass ends with an internal failure rather than a wrapped cutoff.
dadur_base::rfc3339::Instant retention_cutoff(const dadur_base::rfc3339::Instant& now, std::uint64_t min_keep_secs);

// Milliseconds of a monotonic duration, saturated at 4294967295.
std::uint32_t elapsed_ms(std::chrono::steady_clock::duration elapsed);

}  // namespace dadur_persist::maintenance::types

namespace dadur_persist::maintenance {
using types::ArchiveReport;
using types::ArchiveWindow;
using types::MaintenanceReport;
using types::PruneReport;
using types::RetentionPolicy;
using types::RetentionPolicyRow;
using types::RetentionReport;
using types::VacuumReport;
using types::validate_sql_identifier;
}  // namespace dadur_persist::maintenance
