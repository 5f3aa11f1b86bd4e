// Time arithmetic shared by both back ends of the queue, exact to the nanosecond.
#pragma once

#include <cstdint>
#include <optional>

#include "persist/outbound/types.hpp"

namespace dadur_persist::outbound {

// True when strictly more than `seconds` whole seconds lie between `since` and `now` (a
// negative span, from a clock set back, never does).
bool longer_than(const types::Instant& since, const types::Instant& now, std::int64_t seconds);

// `at` plus `seconds`, or none when the result leaves the calendar range of Instant.
std::optional<types::Instant> plus_seconds(const types::Instant& at, std::int64_t seconds);

// The decision of a failure report or an acknowledgement timeout: abandon when the row outlived
// its time to live (reason ttl_expired, which wins) or used its attempts (max_attempts); none
// means retry.
std::optional<types::AbandonedReason> abandon_reason(const types::Instant& enqueued_at, const types::Instant& now,
                                                     std::int64_t ttl_seconds, std::int32_t attempt_count,
                                                     std::int32_t max_attempts);

}  // namespace dadur_persist::outbound
