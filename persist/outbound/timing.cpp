#include "persist/outbound/timing.hpp"

namespace dadur_persist::outbound {

namespace {

constexpr __int128 NANOS_PER_SECOND = 1'000'000'000;
// The first and last second of the years -262143 and 262143.
constexpr std::int64_t FIRST_SECOND = -8'334'601'315'200;
constexpr std::int64_t LAST_SECOND = 8'210'298'412'799;

__int128 total_nanos(const types::Instant& t) {
  return static_cast<__int128>(t.unix_seconds) * NANOS_PER_SECOND + t.nanos;
}

}  // namespace

bool longer_than(const types::Instant& since, const types::Instant& now, std::int64_t seconds) {
  return total_nanos(now) - total_nanos(since) > static_cast<__int128>(seconds) * NANOS_PER_SECOND;
}

std::optional<types::Instant> plus_seconds(const types::Instant& at, std::int64_t seconds) {
  const __int128 s = static_cast<__int128>(at.unix_seconds) + seconds;
  if (s < FIRST_SECOND || s > LAST_SECOND) return std::nullopt;
  return types::Instant{static_cast<std::int64_t>(s), at.nanos};
}

std::optional<types::AbandonedReason> abandon_reason(const types::Instant& enqueued_at, const types::Instant& now,
                                                     std::int64_t ttl_seconds, std::int32_t attempt_count,
                                                     std::int32_t max_attempts) {
  if (longer_than(enqueued_at, now, ttl_seconds)) return types::AbandonedReason::TtlExpired;
  if (attempt_count >= max_attempts) return types::AbandonedReason::MaxAttempts;
  return std::nullopt;
}

}  // namespace dadur_persist::outbound
