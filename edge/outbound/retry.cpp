#include "edge/outbound/retry.hpp"

#include <algorithm>
#include <limits>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace dadur_edge::outbound {

namespace {

constexpr std::int32_t MAX_DOUBLINGS = 20;

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A fresh version-4 UUID read as a big-endian 128-bit number, modulo 25.
std::uint32_t random_jitter() {
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid id = generator();
  unsigned __int128 value = 0;
  for (std::uint8_t byte : id) value = (value << 8) | byte;
  return static_cast<std::uint32_t>(value % 25);
}

}  // namespace

std::int64_t retry_delay_seconds(std::int32_t attempt, std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                 std::uint32_t jitter) {
  const std::int32_t exponent = std::clamp<std::int64_t>(static_cast<std::int64_t>(attempt) - 1, 0, MAX_DOUBLINGS);
  const std::uint64_t base_s = whole_seconds(base);
  std::uint64_t nominal = base_s << exponent;
  if (base_s != 0 && (nominal >> exponent) != base_s) nominal = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t capped =
      std::min<std::uint64_t>({nominal, whole_seconds(max), std::uint64_t{std::numeric_limits<std::int64_t>::max()}});
  // The product cannot overflow 128 bits; a delay beyond 64 bits saturates.
  const __int128 delay = static_cast<__int128>(capped) * (88 + jitter) / 100;
  const __int128 limit = std::numeric_limits<std::int64_t>::max();
  const std::int64_t seconds = static_cast<std::int64_t>(delay > limit ? limit : delay);
  return std::max<std::int64_t>(seconds, 1);
}

dadur_base::rfc3339::Instant compute_next_attempt(std::int32_t attempt, std::chrono::nanoseconds base,
                                                  std::chrono::nanoseconds max) {
  const std::int64_t delay = retry_delay_seconds(attempt, base, max, random_jitter());
  auto next = dadur_base::rfc3339::Instant::now();
  // Saturate at the far end of the calendar rather than wrap.
  constexpr std::int64_t LAST_SECOND = 8'210'298'412'799;  // the last second of year 262143
  next.unix_seconds = delay > LAST_SECOND - next.unix_seconds ? LAST_SECOND : next.unix_seconds + delay;
  return next;
}

}  // namespace dadur_edge::outbound
