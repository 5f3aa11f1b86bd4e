#include <gtest/gtest.h>

#include <vector>

#include "base/src/log.hpp"

namespace log = dadur_base::log;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = log::add_observer([this](const log::Record& r) { records_.push_back(r); });
  }
  void TearDown() override {
    log::remove_observer(token_);
    log::set_filter("info");
  }
  int token_ = 0;
  std::vector<log::Record> records_;
};

TEST_F(LogTest, DefaultFilterIsInfo) {
  log::set_filter("info");
  log::debug("dadur_keyring::storage", "hidden");
  log::info("dadur_keyring::storage", "blob stored", {{"alias", "node key"}, {"bytes", 32}, {"ok", true}});
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].target, "dadur_keyring::storage");
  EXPECT_EQ(records_[0].message, "blob stored");
  EXPECT_EQ(records_[0].fields, "alias=\"node key\" bytes=32 ok=true");
}

TEST_F(LogTest, PerTargetLevelsUseTheLongestMatchingPath) {
  log::set_filter("warn,dadur_persist=debug,dadur_persist::store=error");
  log::debug("dadur_persist::ingest", "a");        // passes: dadur_persist=debug
  log::warn("dadur_persist::store::sqlite", "b");  // dropped: store=error
  log::info("dadur_persistence", "c");             // dropped: not below dadur_persist, default warn
  log::warn("dadur_edge", "d");                    // passes: default warn
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].message, "a");
  EXPECT_EQ(records_[1].message, "d");
  EXPECT_FALSE(log::enabled(log::Level::Info, "dadur_edge"));
  EXPECT_TRUE(log::enabled(log::Level::Debug, "dadur_persist"));
}

TEST_F(LogTest, FieldValuesAreQuotedWhenNeeded) {
  log::set_filter("info");
  log::info("t", "m", {{"error", "bad \"x\"\nnext"}, {"empty", ""}});
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].fields, "error=\"bad \\\"x\\\"\\nnext\" empty=\"\"");
}
