// The retry schedule: the delay table of the dispatcher's defaults, the clamps of the exponent,
// whole seconds only, the floor of one second, and the jitter's range over many draws.
#include <gtest/gtest.h>

#include <chrono>

#include "edge/outbound/retry.hpp"

namespace dadur_edge::outbound {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RetrySchedule, DelayTableOfTheDefaults) {
  // attempt passed, lowest and highest delay in seconds (base 1 s, maximum 3600 s).
  struct Row {
    std::int32_t attempt;
    std::int64_t low, high;
  };
  const Row table[] = {{2, 1, 2},        {3, 3, 4},       {4, 7, 8},         {5, 14, 17},     {6, 28, 35},
                       {7, 56, 71},      {8, 112, 143},   {9, 225, 286},     {10, 450, 573},  {11, 901, 1146},
                       {12, 1802, 2293}, {13, 3168, 4032}, {20, 3168, 4032}, {1000, 3168, 4032}};
  for (const Row& row : table) {
    SCOPED_TRACE(row.attempt);
    EXPECT_EQ(retry_delay_seconds(row.attempt, 1s, 3600s, 0), row.low);
    EXPECT_EQ(retry_delay_seconds(row.attempt, 1s, 3600s, 24), row.high);
    for (std::uint32_t j = 0; j < 25; ++j) {
      const auto d = retry_delay_seconds(row.attempt, 1s, 3600s, j);
      EXPECT_GE(d, row.low);
      EXPECT_LE(d, row.high);
    }
  }
}

TEST(RetrySchedule, ExponentClampsAndWholeSeconds) {
  const nanoseconds large = std::chrono::hours(24 * 365 * 100);
  // Attempts 1 or less use exponent 0; 21 or more use 20.
  for (std::int32_t attempt : {-5, 0, 1}) EXPECT_EQ(retry_delay_seconds(attempt, 100s, large, 12), 100);
  for (std::int32_t attempt : {21, 22, 1000}) {
    EXPECT_EQ(retry_delay_seconds(attempt, 1s, large, 0), 922'746);
    EXPECT_EQ(retry_delay_seconds(attempt, 1s, large, 24), 1'174'405);
  }
  // Base 0: always one second. Fractions of a second do not count.
  EXPECT_EQ(retry_delay_seconds(30, 0s, 3600s, 24), 1);
  EXPECT_EQ(retry_delay_seconds(1, 1900ms, 3600s, 12), 1);
  EXPECT_EQ(retry_delay_seconds(5, 10s, 500ms, 24), 1);
  // A capped value of 2 gives 1 second with jitter 0 (176 / 100) and 2 with 24.
  EXPECT_EQ(retry_delay_seconds(2, 1s, 3600s, 0), 1);
  EXPECT_EQ(retry_delay_seconds(2, 1s, 3600s, 24), 2);
  // The largest durations stay in range.
  EXPECT_EQ(retry_delay_seconds(21, nanoseconds::max(), nanoseconds::max(), 24),
            static_cast<std::int64_t>(9'223'372'036ull * 112 / 100));
}

TEST(RetrySchedule, ComputeNextAttemptLiesInTheJitteredRange) {
  const auto low = dadur_base::rfc3339::Instant::now();
  bool saw_low = false, saw_high = false;
  for (int i = 0; i < 2000; ++i) {
    const auto next = compute_next_attempt(7, 1s, 3600s);  // capped 64 s: 56 to 71 s
    const auto high = dadur_base::rfc3339::Instant::now();
    EXPECT_GE(next.unix_seconds - low.unix_seconds, 56);
    EXPECT_LE(next.unix_seconds - high.unix_seconds, 71);
    const auto d = next.unix_seconds - high.unix_seconds;
    saw_low |= d <= 57;
    saw_high |= d >= 70;
  }
  EXPECT_TRUE(saw_low && saw_high) << "the jitter does not spread over its range";
}

}  // namespace
}  // namespace dadur_edge::outbound
