#include <gtest/gtest.h>

#include <string>

#include "base/src/result.hpp"

namespace {

std::expected<int, int> half(int v) {
  if (v % 2 != 0) return std::unexpected(v);
  return v / 2;
}

std::expected<int, std::string> quarter(int v) {
  auto h = DADUR_TRY(dadur_base::map_error(half(v), [](int e) { return "odd: " + std::to_string(e); }));
  return DADUR_TRY(dadur_base::map_error(half(h), [](int e) { return "odd half: " + std::to_string(e); }));
}

std::expected<void, std::string> check_even(int v) {
  DADUR_TRY_VOID(dadur_base::map_error(half(v), [](int e) { return "odd: " + std::to_string(e); }));
  return {};
}

}  // namespace

TEST(Result, TryAndMapErrorCarryTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(3).error(), "odd: 3");
  EXPECT_EQ(quarter(6).error(), "odd half: 3");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error(), "odd: 5");
}
