#include "dadur-crypto/src/random.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-crypto/src/rng_health.hpp"

namespace dadur_crypto {
namespace {

constexpr const char* kRefusal =
    "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing to draw";

TEST(Random, StartupCheckPassedAndDrawsWork) {
  EXPECT_EQ(rng_health::RNG_STATE.load(), rng_health::STATE_PASSED);
  auto empty = random::bytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto a = random::bytes(32), b = random::bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  std::vector<std::uint8_t> big(4096);
  ASSERT_TRUE(random::fill(big));
  EXPECT_TRUE(rng_health::samples_pass(big));
}

TEST(RngHealth, RepetitionCountCutoff) {
  std::vector<std::uint8_t> samples = {1, 2, 3};
  samples.insert(samples.end(), rng_health::REPETITION_CUTOFF - 1, 7);
  samples.push_back(8);
  EXPECT_TRUE(rng_health::repetition_count_test(samples));
  samples.insert(samples.begin() + 3, 7);  // now a run of exactly the cut-off
  EXPECT_FALSE(rng_health::repetition_count_test(samples));
}

TEST(RngHealth, AdaptiveProportionCutoff) {
  // A window whose first value recurs (cut-off - 1) times passes; one more occurrence fails.
  std::vector<std::uint8_t> window(rng_health::PROPORTION_WINDOW);
  for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<std::uint8_t>(1 + i % 200);
  std::size_t count = 0;
  for (auto v : window) count += v == window[0];
  for (std::size_t i = 1; count < rng_health::PROPORTION_CUTOFF - 1; i += 2) {
    if (window[i] != window[0]) {
      window[i] = window[0];
      ++count;
    }
  }
  EXPECT_TRUE(rng_health::adaptive_proportion_test(window));
  for (std::size_t i = 2; i < window.size(); i += 2) {
    if (window[i] != window[0] && window[i - 1] != window[0]) {
      window[i] = window[0];
      break;
    }
  }
  EXPECT_FALSE(rng_health::adaptive_proportion_test(window));
  EXPECT_TRUE(rng_health::repetition_count_test(window));
}

TEST(RngHealth, StuckSourceFailsBothTests) {
  std::vector<std::uint8_t> stuck(rng_health::STARTUP_SAMPLES, 0);
  EXPECT_FALSE(rng_health::repetition_count_test(stuck));
  EXPECT_FALSE(rng_health::adaptive_proportion_test(stuck));
  EXPECT_FALSE(rng_health::samples_pass(stuck));
}

// The failed state lasts for the life of the process, so each check runs in a child process.
TEST(RngHealthDeathTest, FailedStateRefusesEveryDraw) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rng_health::mark_failed();
        bool ok = true;
        std::vector<std::uint8_t> buffer(8, 0xAB);
        auto filled = random::fill(buffer);
        ok &= !filled && filled.error().kind() == CryptoError::Kind::RngHealthCheckFailed &&
              filled.error().to_string() == kRefusal;
        ok &= buffer == std::vector<std::uint8_t>(8, 0xAB);
        auto none = random::bytes(0);
        ok &= !none && none.error().to_string() == kRefusal;
        auto ed = Ed25519Signer::random();
        ok &= !ed && ed.error().to_string() == kRefusal;
        auto ml = MlDsa65Signer::random();
        ok &= !ml && ml.error().to_string() == kRefusal;
        // A passing check afterwards does not clear the verdict.
        rng_health::run_startup_check();
        ok &= rng_health::failed();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dadur_crypto
