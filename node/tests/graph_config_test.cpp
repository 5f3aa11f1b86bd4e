// Configuration entries in memory: value types as read from text and from stored envelopes, the
// twelve-member envelope, reading an entry back, the winner rule and the API's JSON forms.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "node/graph_config.hpp"

namespace {

using namespace dadur_server::graph_config;
namespace json = dadur_base::json;

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(ConfigValues, ReadAsTheFirstVariantThatFitsAndWriteBackTheSame) {
  struct Case {
    std::string text;
    std::size_t variant;  // Bool, Int, Float, Str, List, Map
    std::string written;
  };
  const std::vector<Case> cases{
      {"true", 0, "true"},
      {"5", 1, "5"},
      {"-5", 1, "-5"},
      {"-9223372036854775808", 1, "-9223372036854775808"},
      {"9223372036854775808", 2, "9.223372036854776e18"},
      {"18446744073709551616", 2, "1.8446744073709552e19"},
      {"5.0", 2, "5.0"},
      {"8.50", 2, "8.5"},
      {"1e3", 2, "1000.0"},
      {"\"a\\\"b\"", 3, "\"a\\\"b\""},
      {"[1.50, 123456789012345678901234567890, null]", 4, "[1.50,123456789012345678901234567890,null]"},
      {"{\"b\": 1, \"a\": {\"d\": 2, \"c\": 3}}", 5, "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
  };
  for (const auto& c : cases) {
    for (const auto& read : {ConfigValue::from_text(c.text), ConfigValue::from_json(parse(c.text))}) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->value.index(), c.variant) << c.text;
      EXPECT_EQ(read->to_text(), c.written) << c.text;
      auto again = ConfigValue::from_text(read->to_text());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->value.index(), c.variant) << c.text;
    }
  }
  EXPECT_EQ(ConfigValue::from_text("null").error().to_string(),
            "data did not match any variant of untagged enum ConfigValue");
}

TEST(ConfigScopes, NamesAndTheOneMemberObjectForm) {
  EXPECT_EQ(scope_from_text("\"local\"").value(), ConfigScope::Local);
  EXPECT_EQ(scope_from_json(parse("{\"identity\": null}")).value(), ConfigScope::Identity);
  EXPECT_EQ(scope_from_text("\"global\"").error().to_string(),
            "unknown variant `global`, expected `local` or `identity`");
  EXPECT_EQ(scope_from_text("\"LOCAL\"").error().to_string(), "unknown variant `LOCAL`, expected `local` or `identity`");
  EXPECT_EQ(scope_from_json(parse("7")).error().to_string(), "invalid type: integer `7`, expected string or map");
  EXPECT_FALSE(scope_from_json(parse("{\"identity\": 1}")));
}

ConfigEntry entry(std::string key, std::uint64_t version, std::optional<std::string> previous = std::nullopt) {
  return {std::move(key), *ConfigValue::from_text("30"), version, "owner", ConfigScope::Local, std::move(previous)};
}

TEST(ConfigEnvelopes, TwelveMembersAndTheEntryReadsBack) {
  const auto e = entry("scorer.cadence_secs", 1);
  const json::Value env = config_envelope("node-key", e, "2026-01-02T03:04:05.5+00:00");
  EXPECT_EQ(json::to_text(env),
            "{\"asserted_at\":\"2026-01-02T03:04:05.5+00:00\",\"attesting_key_id\":\"node-key\",\"cohort_scope\":"
            "\"federation\",\"dimension\":\"config:v1\",\"key\":\"scorer.cadence_secs\",\"previous_version\":null,"
            "\"scope\":\"local\",\"score\":1.0,\"updated_by\":\"owner\",\"value\":30,\"version\":1,"
            "\"witness_relation\":\"self\"}");
  EXPECT_EQ(env.as_object()->size(), 12u);
  EXPECT_EQ(entry_from_envelope(env), e);

  const auto chained = entry("k", 2, "att-1");
  EXPECT_EQ(entry_from_envelope(config_envelope("node-key", chained, "t")), chained);
}

TEST(ConfigEnvelopes, RulesThatMakeAnEntryAbsent) {
  const json::Value base = config_envelope("node-key", entry("k", 3), "t");
  const auto with = [&](std::string_view member, std::optional<std::string_view> value) {
    json::Object o = *base.as_object();
    if (value) {
      o.set(std::string(member), parse(*value));
    } else {
      o.erase(member);
    }
    return entry_from_envelope(json::Value(std::move(o)));
  };
  for (const auto& [member, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"scope", std::nullopt}, {"scope", "\"LOCAL\""}, {"scope", "\"global\""}, {"scope", "{\"identity\": 1}"},
           {"value", "null"}, {"value", std::nullopt}, {"version", "3.0"}, {"version", "-1"}, {"version", "\"3\""},
           {"key", "1"}, {"updated_by", std::nullopt}}) {
    EXPECT_FALSE(with(member, value)) << member << " = " << value.value_or("(missing)");
  }
  EXPECT_EQ(with("scope", "{\"identity\": null}")->scope, ConfigScope::Identity);
  EXPECT_EQ(with("version", "0")->version, 0u);
  EXPECT_EQ(with("previous_version", "7")->previous_version, std::nullopt);
  EXPECT_TRUE(with("dimension", "\"something:else\""));  // the listing selects the dimension
  EXPECT_FALSE(entry_from_envelope(parse("[1]")));
}

TEST(ConfigWinner, VersionThenTimeThenListPosition) {
  const auto row = [](std::string id, std::string key, std::uint64_t version, std::int64_t at, std::uint32_t nanos = 0) {
    return StoredRow{std::move(id), entry(std::move(key), version), {at, nanos}};
  };
  EXPECT_EQ(latest_for_key({}, "k"), nullptr);
  const std::vector<StoredRow> rows{row("a", "k", 2, 200), row("b", "k", 3, 100), row("c", "other", 9, 999),
                                    row("d", "A.B", 9, 999)};
  EXPECT_EQ(latest_for_key(rows, "k")->attestation_id, "b");
  EXPECT_EQ(latest_for_key(rows, "a.b"), nullptr);
  EXPECT_EQ(latest_for_key(rows, " k"), nullptr);

  const std::vector<StoredRow> same_version{row("a", "k", 2, 100, 5), row("b", "k", 2, 100, 4)};
  EXPECT_EQ(latest_for_key(same_version, "k")->attestation_id, "a");
  const std::vector<StoredRow> full_tie{row("a", "k", 2, 100), row("b", "k", 2, 100)};
  EXPECT_EQ(latest_for_key(full_tie, "k")->attestation_id, "b");
}

TEST(ConfigEntries, ApiForms) {
  EXPECT_EQ(entry("k", 1).to_text(),
            "{\"key\":\"k\",\"value\":30,\"version\":1,\"updated_by\":\"owner\",\"scope\":\"local\",\"previous_version\":null}");
  std::map<std::string, ConfigEntry> entries{{"b", entry("b", 1)}, {"a", entry("a", 2, "x")}};
  const std::string text = entries_to_text(entries);
  EXPECT_TRUE(text.starts_with("{\"a\":{\"key\":\"a\"")) << text;
  EXPECT_NE(text.find("\"previous_version\":\"x\"},\"b\":"), std::string::npos);
  EXPECT_EQ(entries_to_text({}), "{}");
  ConfigEntry floaty = entry("f", 1);
  floaty.value = *ConfigValue::from_text("8.0");
  EXPECT_NE(floaty.to_text().find("\"value\":8.0,"), std::string::npos);
}

TEST(ConfigEntries, TypedReadsTakeOnlyTheirVariants) {
  const auto v = [](std::string_view text) { return *ConfigValue::from_text(text); };
  EXPECT_EQ(value_as_i64(v("30")), 30);
  EXPECT_EQ(value_as_i64(v("30.0")), std::nullopt);
  EXPECT_EQ(value_as_i64(v("\"30\"")), std::nullopt);
  EXPECT_EQ(value_as_f64(v("8")), 8.0);
  EXPECT_EQ(value_as_f64(v("8.5")), 8.5);
  EXPECT_EQ(value_as_bool(v("\"true\"")), std::nullopt);
  EXPECT_EQ(value_as_bool(v("false")), false);
  EXPECT_EQ(value_as_str(v("1")), std::nullopt);
  EXPECT_EQ(value_as_str(v("\"x\"")), "x");
  EXPECT_EQ(value_as_str_list(v(R"(["a", 1, true, null, {"b": 2}, 1.50])")),
            (std::vector<std::string>{"a", "1", "true", "null", "{\"b\":2}", "1.50"}));
  EXPECT_EQ(value_as_str_list(v("\"a,b\"")), std::nullopt);
  EXPECT_EQ(value_as_str_list(v("[]")), std::vector<std::string>{});
}

}  // namespace
