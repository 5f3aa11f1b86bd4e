#include "dadur-verify-core/src/reconsider_dos.hpp"

#include <gtest/gtest.h>

namespace dadur_verify_core::reconsider_dos {
namespace {

constexpr std::uint64_t DAY = 86'400'000;
constexpr std::uint64_t T0 = 100 * DAY;

TEST(ReconsiderDosGuard, ActorBudget) {
  ReconsiderDosGuard guard;
  for (int i = 0; i < 30; ++i)
    ASSERT_FALSE(guard.admit_filing("e" + std::to_string(i), "r", "t" + std::to_string(i), T0 + i)) << i;
  auto refused = guard.admit_filing("e30", "r", "t30", T0 + 30);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, ReconsiderRejection(ActorBudgetExhausted{"r", 30, 30, 604'800'000}));
  EXPECT_EQ(verdict_json(refused),
            R"({"admitted":false,"rejection":{"ActorBudgetExhausted":{"requester_id":"r","used":30,"budget":30,"window_ms":604800000}}})");
  guard.record_outcome("e0", "r", FilingOutcome::Successful);
  EXPECT_FALSE(guard.admit_filing("e31", "r", "t31", T0 + 31));
  // A time exactly one window old still counts; one millisecond older does not.
  ReconsiderDosGuard edge;
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(edge.admit_filing("e" + std::to_string(i), "r", "t" + std::to_string(i), T0));
  EXPECT_TRUE(edge.admit_filing("x", "r", "tx", T0 + WINDOW_MS));
  EXPECT_FALSE(edge.admit_filing("y", "r", "ty", T0 + WINDOW_MS + 1));
}

TEST(ReconsiderDosGuard, EventLimit) {
  ReconsiderDosGuard guard;
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(guard.admit_filing("E", "r" + std::to_string(i), "t", T0));
  auto refused = guard.admit_filing("E", "r10", "t", T0);
  EXPECT_EQ(refused, ReconsiderRejection(EventRateLimited{"E", 10, 10}));
  // The budget unit taken for the refused filing was given back: r10 still has its whole budget.
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(guard.admit_filing("F" + std::to_string(i), "r10", "u" + std::to_string(i), T0)) << i;
  guard.record_outcome("E", "r0", FilingOutcome::Rejected);
  EXPECT_FALSE(guard.admit_filing("E", "r11", "t", T0));
  EXPECT_EQ(to_json(EventRateLimited{"E", 10, 10}), R"({"EventRateLimited":{"event_id":"E","active":10,"limit":10}})");
}

TEST(ReconsiderDosGuard, HarassmentCluster) {
  ReconsiderDosGuard guard;
  ASSERT_FALSE(guard.admit_filing("E1", "r", "victim", T0));
  ASSERT_FALSE(guard.admit_filing("E2", "r", "victim", T0 + 1));
  const ReconsiderRejection expected = HarassmentClusterDetected{"r", "victim", 2.0, 2.0};
  EXPECT_EQ(guard.admit_filing("E3", "r", "victim", T0 + 2), expected);
  EXPECT_EQ(guard.admit_filing("E1", "r", "victim", T0 + 3), expected);
  EXPECT_FALSE(guard.admit_filing("E4", "r", "someone else", T0 + 3));
  EXPECT_FALSE(guard.admit_filing("E3", "r", "victim", T0 + 1 + WINDOW_MS + 1));
  EXPECT_EQ(to_json(HarassmentClusterDetected{"r", "t", 0.5, 2.0}),
            R"({"HarassmentClusterDetected":{"requester_id":"r","target_id":"t","cluster_score":0.5,"threshold":2.0}})");
}

TEST(ReconsiderDosGuard, OutcomesAndVerdicts) {
  ReconsiderDosGuard guard;
  guard.record_outcome("nothing", "nobody", FilingOutcome::Successful);
  EXPECT_EQ(guard.tracked_events(), 0u);
  EXPECT_FALSE(guard.admit_filing("E", "r", "t", 0));  // now below the window: nothing pruned
  EXPECT_EQ(guard.tracked_events(), 1u);
  guard.record_outcome("E", "r", FilingOutcome::Withdrawn);
  EXPECT_EQ(guard.tracked_events(), 0u);
  EXPECT_EQ(verdict_json(std::nullopt), R"({"admitted":true})");
  EXPECT_EQ(filing_outcome_from_str("withdrawn"), FilingOutcome::Withdrawn);
  EXPECT_FALSE(filing_outcome_from_str("Withdrawn"));
}

// Requesters and pairs that never return are forgotten once their window has passed; filings in
// flight are not.
TEST(ReconsiderDosGuard, ForgetsWhatTheWindowLeftBehind) {
  ReconsiderDosGuard guard;
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(guard.admit_filing("e" + std::to_string(i), "r" + std::to_string(i), "t", T0));
  EXPECT_EQ(guard.tracked_requesters(), 500u);
  EXPECT_EQ(guard.tracked_pairs(), 500u);
  // A window later one filing arrives: the others are gone, their in-flight slots are not.
  ASSERT_FALSE(guard.admit_filing("late", "newcomer", "t", T0 + WINDOW_MS + 1));
  EXPECT_EQ(guard.tracked_requesters(), 1u);
  EXPECT_EQ(guard.tracked_pairs(), 1u);
  EXPECT_EQ(guard.tracked_events(), 501u);
  // Only what lies wholly before the window goes: a requester with a recent filing stays.
  ReconsiderDosGuard mixed;
  ASSERT_FALSE(mixed.admit_filing("a", "old", "t1", T0));
  ASSERT_FALSE(mixed.admit_filing("b", "both", "t1", T0));
  ASSERT_FALSE(mixed.admit_filing("c", "both", "t2", T0 + WINDOW_MS / 2));
  ASSERT_FALSE(mixed.admit_filing("d", "late", "t3", T0 + WINDOW_MS + 1));
  EXPECT_EQ(mixed.tracked_requesters(), 2u);  // "both" and "late"
  EXPECT_EQ(mixed.tracked_pairs(), 2u);       // ("both", "t2") and ("late", "t3")
}

}  // namespace
}  // namespace dadur_verify_core::reconsider_dos
