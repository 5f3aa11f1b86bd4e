// The process-wide health verdict on the operating system's random source.
//
// At process start-up (when this library is loaded) the source is sampled once and checked with
// the SP 800-90B start-up tests: the repetition count test and the adaptive proportion test,
// over 1024 one-byte samples, with cut-offs for a false-alarm rate of 2^-40 per sample at a
// claimed entropy of 8 bits per byte (repetition cut-off 6, proportion cut-off 19 in windows
// of 512). A failure sets RNG_STATE to STATE_FAILED for the life of the process, and every
// draw of random bytes and every key generation of this library is refused from then on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dadur_crypto::rng_health {

inline constexpr std::uint8_t STATE_UNCHECKED = 0;
inline constexpr std::uint8_t STATE_PASSED = 1;
// The start-up check failed. Once set, nothing in this library clears it.
inline constexpr std::uint8_t STATE_FAILED = 2;

// The verdict, zero when the process starts; 2 means failed, every other value lets draws
// proceed. Read without a lock.
extern std::atomic<std::uint8_t> RNG_STATE;

// True when the start-up check failed (RNG_STATE holds 2).
inline bool failed() { return RNG_STATE.load(std::memory_order_relaxed) == STATE_FAILED; }

// Sets the verdict to failed (the start-up check does this; tests use it too).
void mark_failed();

// The start-up test parameters.
inline constexpr std::size_t STARTUP_SAMPLES = 1024;
inline constexpr std::size_t REPETITION_CUTOFF = 6;
inline constexpr std::size_t PROPORTION_WINDOW = 512;
inline constexpr std::size_t PROPORTION_CUTOFF = 19;

// SP 800-90B 4.4.1: false when some value repeats `cutoff` or more times in a row.
bool repetition_count_test(std::span<const std::uint8_t> samples, std::size_t cutoff = REPETITION_CUTOFF);

// SP 800-90B 4.4.2: false when, in some window of `window` samples, the window's first value
// occurs `cutoff` or more times. A trailing partial window is not judged.
bool adaptive_proportion_test(std::span<const std::uint8_t> samples, std::size_t window = PROPORTION_WINDOW,
                              std::size_t cutoff = PROPORTION_CUTOFF);

// Both tests over the given samples.
bool samples_pass(std::span<const std::uint8_t> samples);

// Draws STARTUP_SAMPLES bytes from the operating system, judges them, and records the verdict
// in RNG_STATE (a failure to read the source counts as a failed check). Returns true when it
// passed. It runs once at start-up on its own; running it again can only turn a pass into a
// failure, never clear one.
bool run_startup_check();

}  // namespace dadur_crypto::rng_health
