#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "persist/pipeline/inline_text.hpp"
#include "persist/pipeline/pipeline.hpp"

namespace pl = dadur_persist::pipeline;
using pl::inline_text::InlineTextEnvelope;

namespace {

// A stage that records that it ran, optionally rewrites the text (after yielding to the
// executor once, so the computation really suspends) and optionally fails.
class TestStage final : public pl::ErasedStage<InlineTextEnvelope> {
 public:
  TestStage(std::string_view name, std::vector<std::string>* log, std::optional<std::string> rewrite = {},
            std::optional<pl::Error> failure = {})
      : name_(name), log_(log), rewrite_(std::move(rewrite)), failure_(std::move(failure)) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> dependencies() const override { return {}; }

  boost::asio::awaitable<pl::RunResult> run(InlineTextEnvelope& envelope, pl::PipelineState& state) const override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    log_->push_back(std::string(name_));
    state.stages.emplace_back(name_);
    ++state.fields_modified;
    if (rewrite_) envelope.text = *rewrite_;
    if (failure_) co_return std::unexpected(*failure_);
    co_return pl::RunResult{};
  }

 private:
  std::string_view name_;
  std::vector<std::string>* log_;
  std::optional<std::string> rewrite_;
  std::optional<pl::Error> failure_;
};

pl::RunResult run(const pl::Pipeline<InlineTextEnvelope>& pipeline, InlineTextEnvelope& envelope,
                  pl::PipelineState& state) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, pipeline.run(envelope, state), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

TEST(StagePipeline, EmptyPipelineSucceedsAndChangesNothing) {
  pl::Pipeline<InlineTextEnvelope> pipeline;
  InlineTextEnvelope envelope{"hello", ""};
  pl::PipelineState state;
  EXPECT_TRUE(run(pipeline, envelope, state).has_value());
  EXPECT_EQ(envelope.text, "hello");
  EXPECT_EQ(envelope.extra, "");
  EXPECT_TRUE(state.stages.empty());
  EXPECT_TRUE(state.classifications.empty());
  EXPECT_FALSE(state.features.has_value());
  EXPECT_EQ(state.fields_modified, 0u);
  EXPECT_FALSE(state.pii_scrubbed);
}

TEST(StagePipeline, StopsAtTheFirstFailureAndKeepsEarlierWrites) {
  std::vector<std::string> log;
  pl::Pipeline<InlineTextEnvelope> pipeline;
  pipeline.add(std::make_unique<TestStage>("first", &log, "rewritten"))
      .add(std::make_unique<TestStage>("second", &log, std::nullopt, pl::Error::StageRejected{"second", "too long"}))
      .add(std::make_unique<TestStage>("third", &log, "never"));
  InlineTextEnvelope envelope{"original", ""};
  pl::PipelineState state;
  auto result = run(pipeline, envelope, state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "stage rejected envelope: second: too long");
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(envelope.text, "rewritten");
  EXPECT_EQ(state.fields_modified, 2u);
}

TEST(StagePipeline, StagesSeeEachOthersRewrites) {
  std::vector<std::string> log;
  pl::Pipeline<InlineTextEnvelope> pipeline;
  pipeline.add(std::make_unique<TestStage>("a", &log, "one")).add(std::make_unique<TestStage>("b", &log, "two"));
  InlineTextEnvelope envelope{"zero", ""};
  pl::PipelineState state;
  ASSERT_TRUE(run(pipeline, envelope, state).has_value());
  EXPECT_EQ(envelope.text, "two");
  EXPECT_EQ(state.stages, (std::vector<std::string>{"a", "b"}));
}

TEST(StagePipeline, ErrorTexts) {
  const std::pair<pl::Error, std::string> cases[] = {
      {pl::Error::StageRejected{"pii", "found a key"}, "stage rejected envelope: pii: found a key"},
      {pl::Error::StageExternal{"ner", "model down"}, "stage external: ner: model down"},
      {pl::Error::Internal{"state lost"}, "pipeline internal: state lost"},
      {pl::Error::MissingDependency{"redact", "classify"}, "missing dependency: redact requires classify"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}
