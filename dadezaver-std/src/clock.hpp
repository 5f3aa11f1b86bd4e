// The engine's clock: whole milliseconds since the clock was created, on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace dadezaver_std::clock {

class SystemClock {
 public:
  SystemClock() : start_(std::chrono::steady_clock::now()) {}
  explicit SystemClock(std::chrono::steady_clock::time_point start) : start_(start) {}

  std::uint64_t now_ms() const {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  std::chrono::steady_clock::time_point start() const { return start_; }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace dadezaver_std::clock
