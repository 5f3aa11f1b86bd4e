// The in-memory store-and-forward queue under a clock the test moves.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edge/transport/store_and_forward.hpp"

namespace dadur_edge::transport::store_and_forward {
namespace {

struct Fixture {
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'000'000);
  MemoryStoreAndForward make(std::uint32_t per_dest, std::uint64_t budget, std::uint64_t ttl) {
    auto clock = now;
    return MemoryStoreAndForward(per_dest, budget, ttl, [clock] { return *clock; });
  }
};

std::vector<std::uint8_t> env(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

std::uint64_t sum_of(MemoryStoreAndForward& s, const std::vector<std::string>& dests) {
  // Drains copies out of a probe: used only where the test is done with the store.
  std::uint64_t total = 0;
  for (const auto& d : dests) {
    auto got = s.drain(d, 1000);
    for (const auto& p : *got) total += p.envelope_bytes.size();
  }
  return total;
}

TEST(StoreAndForward, BudgetBoundaryAndRefusal) {
  Fixture f;
  auto s = f.make(0, 100, 0);
  ASSERT_TRUE(s.queue("a", env(100, 1)));
  EXPECT_EQ(s.total_bytes(), 100u);
  auto refused = s.queue("a", env(101, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "envelope too large for store-and-forward: 101 bytes > total budget 100");
  EXPECT_EQ(s.pending_count("a"), 1u);
  EXPECT_EQ(s.total_bytes(), 100u);
}

TEST(StoreAndForward, PerDestinationLimitDropsOldest) {
  Fixture f;
  auto s = f.make(2, 1000, 0);
  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(s.queue("a", env(10, i)));
    *f.now += 1;
  }
  EXPECT_EQ(s.pending_count("a"), 2u);
  EXPECT_EQ(s.total_bytes(), 20u);
  auto got = s.drain("a", 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].envelope_bytes[0], 2);
  EXPECT_EQ((*got)[1].envelope_bytes[0], 3);
  EXPECT_EQ((*got)[0].destination, "a");
  EXPECT_EQ(s.pending_count("a"), 0u);
  EXPECT_EQ(s.total_bytes(), 0u);

  auto unlimited = f.make(0, 1000, 0);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(unlimited.queue("a", env(10, 0)));
  EXPECT_EQ(unlimited.pending_count("a"), 50u);
}

TEST(StoreAndForward, BudgetEvictsOldestAcrossDestinationsTiesByName) {
  Fixture f;
  auto s = f.make(0, 30, 0);
  ASSERT_TRUE(s.queue("b", env(10, 1)));  // t0
  ASSERT_TRUE(s.queue("a", env(10, 2)));  // t0, same millisecond: "a" sorts first
  *f.now += 5;
  ASSERT_TRUE(s.queue("c", env(10, 3)));  // t5
  ASSERT_TRUE(s.queue("d", env(10, 4)));  // needs 10 bytes: evicts a's entry
  EXPECT_EQ(s.pending_count("a"), 0u);
  EXPECT_EQ(s.pending_count("b"), 1u);
  EXPECT_EQ(s.total_bytes(), 30u);
  ASSERT_TRUE(s.queue("d", env(20, 5)));  // evicts b (t0), then c (t5)
  EXPECT_EQ(s.pending_count("b"), 0u);
  EXPECT_EQ(s.pending_count("c"), 0u);
  EXPECT_EQ(s.pending_count("d"), 2u);
  EXPECT_EQ(s.total_bytes(), 30u);
  EXPECT_EQ(sum_of(s, {"a", "b", "c", "d"}), 30u);
}

TEST(StoreAndForward, ExpiryAtTheBoundaryAndOnlyOnQueueOrDrain) {
  Fixture f;
  auto s = f.make(0, 1000, 10);  // 10 s
  ASSERT_TRUE(s.queue("a", env(4, 1)));  // at T
  *f.now += 1;
  ASSERT_TRUE(s.queue("a", env(4, 2)));  // at T+1
  *f.now += 10'000 - 1;                  // now T+10000: the first is exactly ttl old
  ASSERT_TRUE(s.queue("z", env(1, 0)));  // sweep: nothing expires
  EXPECT_EQ(s.pending_count("a"), 2u);
  *f.now += 1;                           // first one ms past ttl
  ASSERT_TRUE(s.queue("z", env(1, 0)));
  EXPECT_EQ(s.pending_count("a"), 1u);
  *f.now += 100'000;
  // pending_count runs no sweep: the expired entry is still counted.
  EXPECT_EQ(s.pending_count("a"), 1u);
  auto got = s.drain("a", 5);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(s.pending_count("a"), 0u);
  EXPECT_EQ(s.total_bytes(), 0u);

  auto forever = f.make(0, 1000, 0);
  ASSERT_TRUE(forever.queue("a", env(1, 1)));
  *f.now += 1'000'000'000;
  ASSERT_TRUE(forever.queue("b", env(1, 1)));
  EXPECT_EQ(forever.pending_count("a"), 1u);
}

TEST(StoreAndForward, DrainLimits) {
  Fixture f;
  auto s = f.make(0, 1000, 0);
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(s.queue("a", env(5, i)));
  auto none = s.drain("a", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(s.pending_count("a"), 3u);
  auto missing = s.drain("nobody", 5);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto two = s.drain("a", 2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].envelope_bytes[0], 0);
  EXPECT_EQ((*two)[1].envelope_bytes[0], 1);
  EXPECT_EQ(s.total_bytes(), 5u);
  EXPECT_EQ((*two)[0].queued_at_ms, 1'000'000u);
}

TEST(StoreAndForward, ThrowingClockPoisonsTheStore) {
  bool fail = false;
  MemoryStoreAndForward s(0, 1000, 10, [&fail]() -> std::uint64_t {
    if (fail) throw std::runtime_error("clock failed");
    return 5;
  });
  ASSERT_TRUE(s.queue("a", env(3, 1)));
  fail = true;
  EXPECT_THROW((void)s.queue("a", env(3, 1)), std::runtime_error);
  fail = false;
  auto q = s.queue("a", env(3, 1));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().to_string(), "store-and-forward lock poisoned");
  EXPECT_FALSE(s.drain("a", 1));
  EXPECT_EQ(s.pending_count("a"), 0u);
}

}  // namespace
}  // namespace dadur_edge::transport::store_and_forward
