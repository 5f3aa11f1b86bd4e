// The retry schedule of failed sends: a base delay doubled per attempt (at most 20 doublings),
// capped at a maximum, scaled by a random factor from 0.88 to 1.12, never below one second.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/src/rfc3339.hpp"

namespace dadur_edge::outbound {

// The whole-second delay for `attempt` with the jitter value `jitter` (0..24); only the whole
// seconds of `base` and `max` count.
std::int64_t retry_delay_seconds(std::int32_t attempt, std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                 std::uint32_t jitter);

// The current UTC time plus the delay for `attempt`, with a fresh random jitter.
dadur_base::rfc3339::Instant compute_next_attempt(std::int32_t attempt, std::chrono::nanoseconds base,
                                                  std::chrono::nanoseconds max);

}  // namespace dadur_edge::outbound
