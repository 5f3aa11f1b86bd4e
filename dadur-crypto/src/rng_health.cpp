#include "dadur-crypto/src/rng_health.hpp"

#include <array>

#include "dadur-crypto/src/random.hpp"

namespace dadur_crypto::rng_health {

constinit std::atomic<std::uint8_t> RNG_STATE{STATE_UNCHECKED};

void mark_failed() { RNG_STATE.store(STATE_FAILED, std::memory_order_relaxed); }

bool repetition_count_test(std::span<const std::uint8_t> samples, std::size_t cutoff) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    run = (i > 0 && samples[i] == samples[i - 1]) ? run + 1 : 1;
    if (run >= cutoff) return false;
  }
  return true;
}

bool adaptive_proportion_test(std::span<const std::uint8_t> samples, std::size_t window, std::size_t cutoff) {
  for (std::size_t start = 0; window > 0 && start + window <= samples.size(); start += window) {
    const std::uint8_t first = samples[start];
    std::size_t count = 0;
    for (std::size_t i = start; i < start + window; ++i) {
      if (samples[i] == first && ++count >= cutoff) return false;
    }
  }
  return true;
}

bool samples_pass(std::span<const std::uint8_t> samples) {
  return repetition_count_test(samples) && adaptive_proportion_test(samples);
}

bool run_startup_check() {
  std::array<std::uint8_t, STARTUP_SAMPLES> samples{};
  const bool passed = random::detail::os_fill(samples).has_value() && samples_pass(samples);
  if (!passed) {
    mark_failed();
    return false;
  }
  std::uint8_t expected = STATE_UNCHECKED;
  RNG_STATE.compare_exchange_strong(expected, STATE_PASSED, std::memory_order_relaxed);
  return !failed();
}

namespace {
// The start-up check runs when the library is loaded.
[[maybe_unused]] const bool startup_check_ran = run_startup_check();
}  // namespace

}  // namespace dadur_crypto::rng_health
