#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/scrub/scrub.hpp"

namespace logging = dadur_base::log;
using dadur_persist::schema::envelope::BatchEnvelope;
using dadur_persist::schema::envelope::TraceLevel;
using dadur_persist::scrub::NullScrubber;
using dadur_persist::scrub::ScrubberError;

namespace {

class NullScrubberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = logging::add_observer([this](const logging::Record& r) {
      if (r.target == "dadur_persist::scrub") records_.push_back(r);
    });
  }
  void TearDown() override { logging::remove_observer(token_); }

  int token_ = 0;
  std::vector<logging::Record> records_;
};

}  // namespace

TEST_F(NullScrubberTest, LeavesTheBatchAndWarnsAboveGeneric) {
  const NullScrubber scrubber;
  const std::pair<TraceLevel, std::string> levels[] = {
      {TraceLevel::Generic, ""}, {TraceLevel::Detailed, "Detailed"}, {TraceLevel::FullTraces, "FullTraces"}};
  for (const auto& [level, debug_name] : levels) {
    records_.clear();
    BatchEnvelope batch;
    batch.trace_level = level;
    const BatchEnvelope before = batch;
    auto scrubbed = scrubber.scrub_batch(batch);
    ASSERT_TRUE(scrubbed.has_value());
    EXPECT_EQ(*scrubbed, 0u);
    EXPECT_EQ(batch, before);
    if (debug_name.empty()) {
      EXPECT_TRUE(records_.empty());
      continue;
    }
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].level, logging::Level::Warn);
    EXPECT_EQ(records_[0].message,
              "NullScrubber used at non-GENERIC trace level \u2014 content not scrubbed; wire a real Scrubber impl in "
              "production");
    EXPECT_EQ(records_[0].fields, "trace_level=" + debug_name);
  }
}

TEST(ScrubberError, TextsAndKinds) {
  ScrubberError internal = ScrubberError::Internal{dadur_base::json::Error::custom("expected value")};
  ScrubberError external = ScrubberError::External{"callable raised ValueError"};
  EXPECT_EQ(internal.to_string(), "internal: expected value");
  EXPECT_EQ(internal.kind(), "scrub_internal");
  EXPECT_EQ(external.to_string(), "scrubber raised: callable raised ValueError");
  EXPECT_EQ(external.kind(), "scrub_external");
}
