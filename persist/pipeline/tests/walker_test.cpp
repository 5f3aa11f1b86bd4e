#include <gtest/gtest.h>

#include <string>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/pipeline/scrub/walker.hpp"

namespace json = dadur_base::json;
namespace walker = dadur_persist::pipeline::scrub::walker;
using dadur_persist::pipeline::scrub::ScrubError;
using dadur_persist::pipeline::scrub::fields::SCRUB_FIELDS_CELL;
using dadur_persist::pipeline::scrub::regex::ScrubStats;

namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

std::string nested_arrays(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace

TEST(Walker, ScrubsStringValuesOnly) {
  ScrubStats stats;
  auto out = walker::walk_regex_only(
      parse(R"({"555-123-4567":"call 555-123-4567","n":123456789,"s":"123-45-6789","b":true,"z":null,)"
            R"("blank":" \t\u3000","empty":"","list":["born 1985","plain"]})"),
      stats, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::to_text(*out),
            R"({"555-123-4567":"call [PHONE]","b":true,"blank":" \t)" "\u3000" R"(","empty":"",)"
            R"("list":["born [YEAR]","plain"],"n":123456789,"s":"[SSN]","z":null})");
  EXPECT_EQ(stats.fields_modified, 3u);  // changed strings only; blank and unchanged ones do not count
  EXPECT_EQ(stats.regex_redactions, 3u);
  EXPECT_EQ(stats.walker_max_depth, 2u);
  EXPECT_EQ(stats.entities_redacted, 0u);
  EXPECT_FALSE(stats.ner_ran);
}

TEST(Walker, DepthOfScalarsAndTheTopLevelString) {
  ScrubStats top;
  auto s = walker::walk_regex_only(json::Value("mail a@b.io"), top, 0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s->as_string(), "mail [EMAIL]");
  EXPECT_EQ(top.walker_max_depth, 0u);

  ScrubStats one;
  ASSERT_TRUE(walker::walk_regex_only(parse(R"({"n":1})"), one, 0).has_value());
  EXPECT_EQ(one.walker_max_depth, 1u);
}

TEST(Walker, DepthLimitAtThirtyAndOnePast) {
  ScrubStats ok;
  auto at_limit = walker::walk(parse(nested_arrays(30, "7")), SCRUB_FIELDS_CELL.get(), ok, false);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(ok.walker_max_depth, 30u);

  for (bool use_ner : {false, true}) {
    ScrubStats stats;
    auto past = walker::walk(parse(nested_arrays(31, "7")), SCRUB_FIELDS_CELL.get(), stats, use_ner);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().to_string(), "walker recursion exceeded depth limit (31)");
    ASSERT_NE(past.error().get_if<ScrubError::DepthLimitExceeded>(), nullptr);
  }
}

TEST(Walker, TokenLikeTexts) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"speak", true},
      {"task_complete:ok-1", true},
      {std::string(24, 'a'), true},
      {std::string(25, 'a'), false},
      {"Speak", false},
      {"two words", false},
      {"tab\there", false},
      {"vertical\x0btab", true},
      {"caf\u00e9", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(walker::is_token_like(text), expected) << text;
}

TEST(Walker, ModelAssistedWalkRefusesWhenTextWouldGoToTheModel) {
  ScrubStats stats;
  // "reasoning" is a scrub field, and its text is not token-like.
  auto refused = walker::walk(parse(R"({"reasoning":"The user asked about 1999"})"), SCRUB_FIELDS_CELL.get(), stats,
                              true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "NER model not configured \u2014 full_traces cannot be scrubbed without it");

  // Token-like texts in scope, and any text out of scope, never go to the model.
  ScrubStats counted;
  auto walked = walker::walk(parse(R"({"reasoning":"speak","other":"Born 1985","x":[" ",""]})"),
                             SCRUB_FIELDS_CELL.get(), counted, true);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(json::to_text(*walked), R"({"other":"Born [YEAR]","reasoning":"speak","x":[" ",""]})");
  EXPECT_EQ(counted.fields_modified, 4u);  // every string visited counts in this walk
}

TEST(Walker, ModelInputsFollowScopeAndTheResultsGoBackInOrder) {
  const auto& keys = SCRUB_FIELDS_CELL.get();
  auto trace = parse(R"({"a":{"reasoning":{"deep":["First Text","ok"]},"note":"Not In Scope"},)"
                     R"("flags":["Second Text",{"k":"Third Text"}]})");
  std::vector<std::string> inputs;
  ASSERT_TRUE(walker::collect_ner_inputs(trace, keys, false, inputs, 0).has_value());
  EXPECT_EQ(inputs, (std::vector<std::string>{"First Text", "Second Text", "Third Text"}));

  std::vector<std::optional<std::string>> results = {"[PERSON]", std::nullopt, "[ORG] in 1999"};
  walker::NerResultCursor cursor(results);
  ScrubStats stats;
  auto rebuilt = walker::inject_walk(std::move(trace), keys, false, stats, cursor, 0);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(json::to_text(*rebuilt), R"({"a":{"note":"Not In Scope","reasoning":{"deep":["[PERSON]","ok"]}},)"
                                     R"("flags":["Second Text",{"k":"[ORG] in [YEAR]"}]})");
  EXPECT_EQ(stats.fields_modified, 5u);

  std::vector<std::string> none;
  EXPECT_TRUE(walker::collect_ner_inputs(parse(R"({"reasoning":"x"})"), walker::KeySet{}, false, none, 0));
  EXPECT_TRUE(none.empty());
}

TEST(Walker, BatchSharesStatisticsAndStopsAtTheFirstFailure) {
  ScrubStats stats;
  std::vector<json::Value> traces = {parse(R"({"t":"1999"})"), parse(R"(["a@b.io","2001"])")};
  auto out = walker::walk_batch(std::move(traces), SCRUB_FIELDS_CELL.get(), stats, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::to_text((*out)[0]), R"({"t":"[YEAR]"})");
  EXPECT_EQ(json::to_text((*out)[1]), R"(["[EMAIL]","[YEAR]"])");
  EXPECT_EQ(stats.regex_redactions, 3u);
  EXPECT_EQ(stats.fields_modified, 3u);

  ScrubStats failing;
  std::vector<json::Value> deep = {parse("[1]"), parse(nested_arrays(31, "1"))};
  EXPECT_FALSE(walker::walk_batch(std::move(deep), SCRUB_FIELDS_CELL.get(), failing, false).has_value());

  // Without a text for the model every string is rebuilt and counted, changed or not.
  ScrubStats tokens;
  std::vector<json::Value> token_like = {parse(R"({"x":"1999"})"), parse(R"({"reasoning":"ok"})")};
  auto rebuilt = walker::walk_batch(std::move(token_like), SCRUB_FIELDS_CELL.get(), tokens, true);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(json::to_text((*rebuilt)[0]), R"({"x":"[YEAR]"})");
  EXPECT_EQ(tokens.fields_modified, 2u);

  ScrubStats ner;
  std::vector<json::Value> in_scope = {parse(R"({"x":"a"})"), parse(R"({"questions":["What Now?"]})")};
  auto refused = walker::walk_batch(std::move(in_scope), SCRUB_FIELDS_CELL.get(), ner, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().get_if<ScrubError::NerNotConfigured>(), nullptr);
}

TEST(ScrubFields, HoldsTheFortyTwoKeys) {
  const auto& keys = SCRUB_FIELDS_CELL.get();
  EXPECT_EQ(keys.size(), 42u);
  for (auto key : {"task_description", "flags", "source_type_counts", "reasoning_state", "epistemic_data"})
    EXPECT_TRUE(keys.contains(key)) << key;
  EXPECT_FALSE(keys.contains("Reasoning"));
  EXPECT_EQ(&keys, &SCRUB_FIELDS_CELL.get());
}
