#include "persist/maintenance/types.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "base/src/debug_quote.hpp"

namespace dadur_persist::maintenance {

std::string Error::to_string() const {
  constexpr std::array<std::string_view, 3> prefixes{"backend: ", "invalid argument: ", "internal: "};
  return std::string(prefixes[static_cast<std::size_t>(kind)]) + detail;
}

std::string_view Error::kind_string() const {
  constexpr std::array<std::string_view, 3> kinds{"maintenance_backend", "maintenance_invalid_argument",
                                                  "maintenance_internal"};
  return kinds[static_cast<std::size_t>(kind)];
}

namespace types {

namespace {

bool valid_part(std::string_view part) {
  if (part.empty()) return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(part[0]) && part[0] != '_') return false;
  for (const char c : part) {
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace

std::expected<void, Error> validate_sql_identifier(std::string_view name) {
  const auto dot = name.find('.');
  bool ok = false;
  if (dot == std::string_view::npos) {
    ok = valid_part(name);
  } else {
    const std::string_view rest = name.substr(dot + 1);
    ok = valid_part(name.substr(0, dot)) && rest.find('.') == std::string_view::npos && valid_part(rest);
  }
  if (ok) return {};
  return std::unexpected(Error{Error::Kind::InvalidArgument,
                               fmt::format("invalid SQL identifier {} (expected snake_case `table` or `schema.table`)",
                                           dadur_base::debug_quote(name))});
}

std::expected<void, Error> validate_policy_numbers(const RetentionPolicy& policy) {
  const auto check = [](std::string_view field, std::uint64_t value, std::uint64_t most) -> std::expected<void, Error> {
    if (value <= most) return {};
    return std::unexpected(
        Error{Error::Kind::InvalidArgument, fmt::format("{} must be at most {}, got {}", field, most, value)});
  };
  if (auto r = check("min_keep_secs", policy.min_keep_secs, MAX_MIN_KEEP_SECS); !r) return r;
  if (policy.pressure_trigger_bytes) {
    if (auto r = check("pressure_trigger_bytes", *policy.pressure_trigger_bytes, MAX_POLICY_NUMBER); !r) return r;
  }
  if (policy.pressure_target_bytes) {
    if (auto r = check("pressure_target_bytes", *policy.pressure_target_bytes, MAX_POLICY_NUMBER); !r) return r;
  }
  return check("interval_secs", policy.interval_secs, MAX_POLICY_NUMBER);
}

dadur_base::rfc3339::Instant retention_cutoff(const dadur_base::rfc3339::Instant& now, std::uint64_t min_keep_secs) {
  // The earliest instant the date-time type holds: -262143-01-01T00:00:00Z.
  static const std::int64_t earliest = dadur_base::rfc3339::days_from_civil(-262143, 1, 1) * 86400;
  if (min_keep_secs > MAX_MIN_KEEP_SECS) {
    throw std::out_of_range(fmt::format("retention cutoff: min_keep_secs {} is beyond the longest duration", min_keep_secs));
  }
  const std::int64_t seconds = now.unix_seconds - static_cast<std::int64_t>(min_keep_secs);
  if (seconds < earliest) {
    throw std::out_of_range(fmt::format("retention cutoff: {} seconds before now is out of range", min_keep_secs));
  }
  return dadur_base::rfc3339::Instant{seconds, now.nanos};
}

std::uint32_t elapsed_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  const auto ms = static_cast<std::uint64_t>(ns / 1'000'000);
  return ms > 4'294'967'295ULL ? 4'294'967'295U : static_cast<std::uint32_t>(ms);
}

}  // namespace types
}  // namespace dadur_persist::maintenance
