#include <gtest/gtest.h>

#include <vector>

#include "base/src/log.hpp"

namespace logging = dadur_base::log;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = logging::add_observer([this](const logging::Record& r) { records_.push_back(r); });
  }
  void TearDown() override {
    logging::remove_observer(token_);
    logging::set_filter("info");
  }
  int token_ = 0;
  std::vector<logging::Record> records_;
};

TEST_F(LogTest, DefaultFilterIsInfo) {
  logging::set_filter("info");
  logging::debug("dadur_keyring::storage", "hidden");
  logging::info("dadur_keyring::storage", "blob stored", {{"alias", "node key"}, {"bytes", 32}, {"ok", true}});
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].target, "dadur_keyring::storage");
  EXPECT_EQ(records_[0].message, "blob stored");
  EXPECT_EQ(records_[0].fields, "alias=\"node key\" bytes=32 ok=true");
}

TEST_F(LogTest, PerTargetLevelsUseTheLongestMatchingPath) {
  logging::set_filter("warn,dadur_persist=debug,dadur_persist::store=error");
  logging::debug("dadur_persist::ingest", "a");        // passes: dadur_persist=debug
  logging::warn("dadur_persist::store::sqlite", "b");  // dropped: store=error
  logging::info("dadur_persistence", "c");             // dropped: not below dadur_persist, default warn
  logging::warn("dadur_edge", "d");                    // passes: default warn
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].message, "a");
  EXPECT_EQ(records_[1].message, "d");
  EXPECT_FALSE(logging::enabled(logging::Level::Info, "dadur_edge"));
  EXPECT_TRUE(logging::enabled(logging::Level::Debug, "dadur_persist"));
}

TEST_F(LogTest, FieldValuesAreQuotedWhenNeeded) {
  logging::set_filter("info");
  logging::info("t", "m", {{"error", "bad \"x\"\nnext"}, {"empty", ""}});
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].fields, "error=\"bad \\\"x\\\"\\nnext\" empty=\"\"");
}
