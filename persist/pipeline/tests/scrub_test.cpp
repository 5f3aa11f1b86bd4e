#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/pipeline/scrub/scrub.hpp"

namespace json = dadur_base::json;
namespace scrub = dadur_persist::pipeline::scrub;
using scrub::ScrubError;
using scrub::TraceLevel;

namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

std::vector<json::Value> values(std::initializer_list<std::string_view> texts) {
  std::vector<json::Value> out;
  for (auto t : texts) out.push_back(parse(t));
  return out;
}

// Sets ZUZADEZUZ_LEAK_PROBES for one test and clears it afterwards.
class Probes {
 public:
  explicit Probes(const char* value) { ::setenv("ZUZADEZUZ_LEAK_PROBES", value, 1); }
  ~Probes() { ::unsetenv("ZUZADEZUZ_LEAK_PROBES"); }
};

const char* kTrace = R"({"trace_id":"t-1","components":[{"event_type":"THOUGHT_START","data":{
  "thought_content":"Reply to ann@example.org about the 1999 audit","count":123456789,"ssn":"123-45-6789",
  "555-123-4567":"key is kept","blank":"  "}}]})";

}  // namespace

TEST(ScrubTrace, GenericReturnsTheTraceUnchanged) {
  auto out = scrub::scrub_trace(parse(kTrace), TraceLevel::Generic);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->trace, parse(kTrace));
  EXPECT_EQ(out->stats, scrub::ScrubStats{});
  EXPECT_EQ(out->level, TraceLevel::Generic);
}

TEST(ScrubTrace, DetailedScrubsStringValues) {
  auto out = scrub::scrub_trace(parse(kTrace), TraceLevel::Detailed);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(json::to_text(out->trace),
            R"({"components":[{"data":{"555-123-4567":"key is kept","blank":"  ","count":123456789,"ssn":"[SSN]",)"
            R"("thought_content":"Reply to [EMAIL] about the [YEAR] audit"},"event_type":"THOUGHT_START"}],)"
            R"("trace_id":"t-1"})");
  EXPECT_EQ(out->stats.regex_redactions, 3u);
  EXPECT_EQ(out->stats.fields_modified, 2u);
  EXPECT_EQ(out->stats.walker_max_depth, 4u);
  EXPECT_EQ(out->stats.entities_redacted, 0u);
  EXPECT_FALSE(out->stats.ner_ran);
  EXPECT_EQ(out->level, TraceLevel::Detailed);
}

TEST(ScrubTrace, FullTracesNeedsAModel) {
  for (auto trace : {kTrace, "{}", "null"}) {
    auto out = scrub::scrub_trace(parse(trace), TraceLevel::FullTraces);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), "NER model not configured \u2014 full_traces cannot be scrubbed without it");
  }
}

TEST(ScrubTrace, YearResidueAfterAPhoneNumber) {
  auto out = scrub::scrub_trace(parse(R"({"t":"+1 555 123 45671999"})"), TraceLevel::Detailed);
  ASSERT_FALSE(out.has_value());
  ASSERT_NE(out.error().get_if<ScrubError::YearResidue>(), nullptr);
  EXPECT_EQ(out.error().to_string(),
            "year-residue check failed: redacted output still contains 1 historical-year matches");
}

TEST(ScrubTrace, LeakProbes) {
  Probes probes("Alpha Tango\nx-ray");
  auto hit = scrub::scrub_trace(parse(R"({"a":["ALPHA TANGO status"]})"), TraceLevel::Detailed);
  ASSERT_FALSE(hit.has_value());
  EXPECT_EQ(hit.error().to_string(), "operator probe matched in scrubbed output (ZUZADEZUZ_LEAK_PROBES)");
  // Keys are never probed; generic traces are not checked at all.
  EXPECT_TRUE(scrub::scrub_trace(parse(R"({"alpha tango":"fine"})"), TraceLevel::Detailed).has_value());
  EXPECT_TRUE(scrub::scrub_trace(parse(R"({"a":"alpha tango"})"), TraceLevel::Generic).has_value());
  // A trace failing both checks reports the year residue.
  auto both = scrub::scrub_trace(parse(R"({"a":"x-ray +1 555 123 45671999"})"), TraceLevel::Detailed);
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().get_if<ScrubError::YearResidue>(), nullptr);
}

TEST(ScrubTrace, DepthLimit) {
  auto deep = std::string(31, '[') + "1" + std::string(31, ']');
  auto out = scrub::scrub_trace(parse(deep), TraceLevel::Detailed);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "walker recursion exceeded depth limit (31)");
  auto ok = scrub::scrub_trace(parse(deep.substr(1, deep.size() - 2)), TraceLevel::Detailed);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->stats.walker_max_depth, 30u);
}

TEST(ScrubTracesBatch, EmptyBatchAtEveryLevel) {
  for (auto level : {TraceLevel::Generic, TraceLevel::Detailed, TraceLevel::FullTraces}) {
    auto out = scrub::scrub_traces_batch({}, level);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
  }
}

TEST(ScrubTracesBatch, EachLevel) {
  auto generic = scrub::scrub_traces_batch(values({R"({"a":"1999"})", R"("b@c.de")"}), TraceLevel::Generic);
  ASSERT_TRUE(generic.has_value());
  ASSERT_EQ(generic->size(), 2u);
  EXPECT_EQ(json::to_text((*generic)[0].trace), R"({"a":"1999"})");
  EXPECT_EQ((*generic)[1].stats, scrub::ScrubStats{});

  auto detailed = scrub::scrub_traces_batch(values({R"({"a":"1999"})", R"("b@c.de")", R"([1,{"c":"x"}])"}),
                                            TraceLevel::Detailed);
  ASSERT_TRUE(detailed.has_value());
  ASSERT_EQ(detailed->size(), 3u);
  EXPECT_EQ(json::to_text((*detailed)[0].trace), R"({"a":"[YEAR]"})");
  EXPECT_EQ(json::to_text((*detailed)[1].trace), R"("[EMAIL]")");
  for (const auto& t : *detailed) {
    // Every element carries the totals of the whole batch.
    EXPECT_EQ(t.stats.regex_redactions, 2u);
    EXPECT_EQ(t.stats.fields_modified, 2u);
    EXPECT_EQ(t.stats.walker_max_depth, 2u);
    EXPECT_EQ(t.level, TraceLevel::Detailed);
  }

  auto full = scrub::scrub_traces_batch(values({R"({})"}), TraceLevel::FullTraces);
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().get_if<ScrubError::NerNotConfigured>(), nullptr);
}

TEST(ScrubTracesBatch, OneBadTraceFailsTheBatch) {
  auto residue = scrub::scrub_traces_batch(values({R"({"a":"fine"})", R"({"b":"+1 555 123 45671999 and 2001"})"}),
                                           TraceLevel::Detailed);
  ASSERT_FALSE(residue.has_value());
  // The count is of the failing trace alone.
  EXPECT_EQ(residue.error().to_string(),
            "year-residue check failed: redacted output still contains 1 historical-year matches");
  Probes probes("sierra");
  auto probe = scrub::scrub_traces_batch(values({R"({"a":"fine"})", R"(["Sierra Nevada"])"}), TraceLevel::Detailed);
  ASSERT_FALSE(probe.has_value());
  EXPECT_NE(probe.error().get_if<ScrubError::ProbeMatched>(), nullptr);
}
