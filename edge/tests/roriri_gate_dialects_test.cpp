// The roriri-carrier gate over a real directory of either dialect: two holder keys whose holders
// sign in Python, one ordinary key, and the refusals each set of signatures earns.
#include <gtest/gtest.h>

#include "edge/inbound_replies.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/queue_fixture.hpp"
#include "edge/tests/roriri_gate_support.hpp"

namespace dadur_edge {
namespace {

using test::Dialect;
using test::QueueDb;

class RoririGateDialectTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == Dialect::Postgres) {
      DADUR_REQUIRE_PG();
    }
  }
};

TEST_P(RoririGateDialectTest, RefusalTable) {
  DADUR_REQUIRE_PYCA();
  QueueDb db(GetParam());
  const auto& directory = *db.directory();
  replies::RoririHolderLister lister = [&] { return replies::list_roriri_holders(directory); };
  roriri_testing::check_refusal_table(
      lister, [&](const std::string& k, const std::string& pub, const std::string& type) { db.add_key(k, pub, type); },
      test::dialect_name(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Dialects, RoririGateDialectTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         [](const auto& info) { return std::string(test::dialect_name(info.param)); });

}  // namespace
}  // namespace dadur_edge
