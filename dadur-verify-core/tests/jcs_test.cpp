#include "dadur-verify-core/src/jcs.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/src/json/parse.hpp"
#include "testing/src/testing.hpp"

namespace dadur_verify_core {
namespace {

std::string canonical(std::string_view json_text) {
  auto value = dadur_base::json::parse(json_text);
  EXPECT_TRUE(value) << json_text;
  if (!value) return {};
  auto bytes = jcs::canonicalize(*value);
  EXPECT_TRUE(bytes) << json_text << ": " << bytes.error().to_string();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// RFC 8785 section 3.2.2 and 3.2.3 examples, verbatim.
TEST(Jcs, Rfc8785Examples) {
  EXPECT_EQ(canonical(R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })"),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
  EXPECT_EQ(canonical(R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })"),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\",\"\xC3\xB6\":\"Latin Small Letter O With "
            "Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\",\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew "
            "Letter Dalet With Dagesh\"}");
}

TEST(Jcs, EdgeCasesOfTheForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":[1.0,-0,1E+2],"a":"\u00e9"})", "{\"a\":\"\xC3\xA9\",\"b\":[1,0,100]}"},
      {R"({"\u20ac":1,"\ud83d\ude00":2,"\ufb33":3})", "{\"\xE2\x82\xAC\":1,\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":3}"},
      {R"(["\u000b","\u007f"])", "[\"\\u000b\",\"\x7F\"]"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"n":1e-400})", "{\"n\":0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.in), c.out) << c.in;
}

TEST(Jcs, InfiniteNumberFailsWithBothPrefixes) {
  auto value = dadur_base::json::parse(R"({"n": 1e400})");
  ASSERT_TRUE(value);
  auto bytes = jcs::canonicalize(*value);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), VerifyError::Kind::IntegrityError);
  EXPECT_EQ(bytes.error().to_string(), "Integrity check error: JCS canonicalization failed: invalid float value");
}

// The number form and the member order against Node.js: JSON.parse, then keys sorted by UTF-16
// code units and every primitive written by JSON.stringify (String(n) for numbers).
TEST(Jcs, MatchesNodeOnNumbersAndKeyOrder) {
  if (dadur_testing::run_process({"node", "--version"}).exit_code != 0) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> inputs = {
      "1e21", "1e-7", "-0", "5e-324", "9007199254740993", "1e20", "123456789012345680000", "0.1", "1.50", "1E+5",
      "333333333.33333329", "2e-3", "4.35", "0.000001", "1e-6", "1.7976931348623157e308", "-1.5e-9", "100",
      "2.2250738585072014e-308", "1e+300", "12345678901234567", "0.30000000000000004", "-123.456e10",
      R"({"z":1,"a":[true,false,null],"\u00e9":"\u0001\u001f\"\\/","10":0,"9":0,"\ud83d\ude00":"x","\ufb33":"y"})",
      R"(["\u2028","\u00ff\u0100",{"":{"":[]}}])",
  };
  std::string joined;
  for (const auto& in : inputs) joined += in + "\n";
  const char* script = R"JS(
const canon = v => {
  if (v === null || typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']';
  return '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}';
};
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(l => l.length);
for (const l of lines) process.stdout.write(canon(JSON.parse(l)) + '\n');
)JS";
  auto node = dadur_testing::run_process({"node", "-e", script}, joined);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  std::istringstream out(node.out);
  std::vector<std::string> expected;
  for (std::string line; std::getline(out, line);) expected.push_back(line);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(canonical(inputs[i]), expected[i]) << inputs[i];
  // The forms the number rule is known for.
  EXPECT_EQ(expected[0], "1e+21");
  EXPECT_EQ(expected[1], "1e-7");
  EXPECT_EQ(expected[2], "0");
  EXPECT_EQ(expected[3], "5e-324");
  EXPECT_EQ(expected[4], "9007199254740992");
}

}  // namespace
}  // namespace dadur_verify_core
