// The retention pass both dialects run, over a measure of the database size and a sweep of one
// table; each dialect supplies those two and whether a policy with an invalid name is passed
// over (SQLite) or ends the pass (PostgreSQL).
//
// For each policy in list order: check both names; measure the size; compute the cutoff (for
// every policy, gated or not); a policy with both thresholds set and a size below its trigger is
// reported as not swept; otherwise one DELETE of the rows older than the cutoff, and for a gated
// policy a second measurement that sets `exhausted` (at or above the target).
#pragma once

#include <expected>
#include <vector>

#include "base/src/result.hpp"
#include "persist/maintenance/types.hpp"

namespace dadur_persist::maintenance {

enum class InvalidPolicy { PassOver, EndThePass };

// measure() -> std::expected<std::uint64_t, Error>;
// sweep(const RetentionPolicyRow&, const rfc3339::Instant& cutoff) -> std::expected<std::uint64_t, Error>.
template <class Measure, class Sweep>
std::expected<std::vector<RetentionReport>, Error> retention_pass(const std::vector<RetentionPolicyRow>& policies,
                                                                  const dadur_base::rfc3339::Instant& now,
                                                                  InvalidPolicy invalid, Measure&& measure,
                                                                  Sweep&& sweep) {
  std::vector<RetentionReport> out;
  for (const auto& row : policies) {
    const auto& policy = row.policy;
    auto names = validate_sql_identifier(row.table_name);
    if (names) names = validate_sql_identifier(policy.time_column);
    if (!names) {
      if (invalid == InvalidPolicy::PassOver) continue;
      return std::unexpected(std::move(names.error()));
    }
    RetentionReport report{.table_name = row.table_name};
    report.db_size_bytes = DADUR_TRY(measure());
    const auto cutoff = types::retention_cutoff(now, policy.min_keep_secs);
    const bool gated = policy.pressure_trigger_bytes && policy.pressure_target_bytes;
    if (gated && report.db_size_bytes < *policy.pressure_trigger_bytes) {
      out.push_back(std::move(report));
      continue;
    }
    report.rows_deleted = DADUR_TRY(sweep(row, cutoff));
    report.swept = true;
    if (gated) report.exhausted = DADUR_TRY(measure()) >= *policy.pressure_target_bytes;
    out.push_back(std::move(report));
  }
  return out;
}

}  // namespace dadur_persist::maintenance
