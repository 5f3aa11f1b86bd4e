#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/json/canonical.hpp"
#include "base/src/json/number_text.hpp"
#include "base/src/json/parse.hpp"
#include "testing/src/testing.hpp"

namespace json = dadur_base::json;

namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : json::Value();
}

std::string jcs(std::string_view text) {
  auto out = json::canonical_rfc8785(parsed(text));
  return out ? *out : "error: " + out.error().to_string();
}

std::string py(std::string_view text) { return json::canonical_python_dump(parsed(text)); }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Random documents made by Python: for each, a text in arbitrary layout (UTF-8, keys in
// insertion order) and json.dumps(..., sort_keys=True, separators=(",", ":")) of it.
const char* const GENERATOR = R"PY(
import json, random, sys
random.seed(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
CHARS = ['a', 'Z', '0', ' ', '~', '"', '\\', '/', '\n', '\t', '\b', '\f', '\r', '\x00', '\x0b', '\x1f',
         '\x7f', '\x80', '\u00e9', '\u20ac', '\u2028', '\ufb33', '\uffff', '\U0001F600', '\U00010000']
def rstr():
    return ''.join(random.choice(CHARS) for _ in range(random.randint(0, 6)))
def rnum():
    k = random.randint(0, 4)
    if k == 0: return random.randint(-10**30, 10**30)
    if k == 1: return random.randint(-1000, 1000)
    if k == 2: return random.uniform(-1e6, 1e6)
    if k == 3: return random.uniform(-1, 1) * 10 ** random.randint(-320, 300)
    return random.choice([0.1, 1e-07, 1e16, 1e21, 1.5e300, 5e-324, -0.0, 0.0, 123456789.123, 9007199254740993])
def rval(depth):
    k = random.randint(0, 7 if depth < 4 else 4)
    if k == 0: return None
    if k == 1: return random.choice([True, False])
    if k == 2: return rnum()
    if k in (3, 4): return rstr()
    if k == 5: return [rval(depth + 1) for _ in range(random.randint(0, 4))]
    return {rstr(): rval(depth + 1) for _ in range(random.randint(0, 5))}
docs = []
for _ in range(int(sys.argv[2]) if len(sys.argv) > 2 else 300):
    v = rval(0)
    text = json.dumps(v, ensure_ascii=False, indent=random.choice([None, 1, '\t']))
    docs.append(text + '\x1d' + json.dumps(v, sort_keys=True, separators=(',', ':')))
sys.stdout.write('\x1e'.join(docs))
)PY";

// The RFC 8785 reference canonicalizer in ECMAScript: JSON.parse, keys sorted as UTF-16 code
// units, JSON.stringify for everything else.
const char* const JS_CANONICALIZER = R"JS(
const input = require('fs').readFileSync(0, 'utf8');
function canon(v) {
  if (v === null || typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']';
  return '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}';
}
process.stdout.write(input.split('\x1e').map(t => canon(JSON.parse(t))).join('\x1e'));
)JS";

bool have_node() { return dadur_testing::run_process({"node", "--version"}).exit_code == 0; }

// Special values, then finite random bit patterns up to `count`, then powers of ten.
std::vector<double> test_doubles(std::vector<double> values, std::uint64_t seed, std::size_t count) {
  std::mt19937_64 rng(seed);
  while (values.size() < count) {
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int e = -30; e <= 30; ++e) values.push_back(std::pow(10.0, e) * (e % 2 ? 1.25 : 1.0));
  return values;
}

// One "%.17g" text per line: each reads back to its double.
std::string as_lines(const std::vector<double>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", values[i]);
    out += (i ? "\n" : "");
    out += buf;
  }
  return out;
}

}  // namespace

TEST(JsonCanonical, PythonDumpForm) {
  EXPECT_EQ(py(R"({"b": 1, "a": [true, null, "é"]})"), R"({"a":[true,null,"\u00e9"],"b":1})");
  EXPECT_EQ(py(R"({"a":1,"B":2,"ab":3,"é":4})"), R"({"B":2,"a":1,"ab":3,"\u00e9":4})");
  EXPECT_EQ(py("[1.50, 1E+5, -0, 1e400]"), "[1.50,1E+5,-0,1e400]");
  EXPECT_EQ(json::canonical_python_dump(json::Value(10)), "10");
  EXPECT_EQ(py(R"(["\ud83d\ude00", "\u007f", "/~", "\u000b", "\"\\\b\f\n\r\t", "\u2028"])"),
            R"(["\ud83d\ude00","\u007f","/~","\u000b","\"\\\b\f\n\r\t","\u2028"])");
  EXPECT_EQ(py("{}"), "{}");
  EXPECT_EQ(py("[]"), "[]");
  EXPECT_EQ(py("\"\""), "\"\"");
  std::string invalid = "a\xff";
  EXPECT_EQ(json::canonical_python_dump(json::Value(invalid)), R"("a\ufffd")");
}

TEST(JsonCanonical, Rfc8785Form) {
  EXPECT_EQ(jcs(R"({"b":[1.0,-0,1E+2],"a":"\u00e9"})"), "{\"a\":\"\xC3\xA9\",\"b\":[1,0,100]}");
  EXPECT_EQ(jcs("[1.50, 1E+5, 1.0, -0, 1e21, 1e-7, 9007199254740993, 1e-400, -1e-400, 0.000001, 123e-20]"),
            "[1.5,100000,1,0,1e+21,1e-7,9007199254740992,0,0,0.000001,1.23e-18]");
  EXPECT_EQ(jcs(R"(["\u000b", "\u007f", "\u2028", "/"])"), "[\"\\u000b\",\"\x7F\",\"\xE2\x80\xA8\",\"/\"]");
  EXPECT_EQ(jcs("{}"), "{}");
  EXPECT_EQ(jcs("[]"), "[]");
  // Keys in UTF-16 order: the surrogates of U+1F600 sort before U+FB33.
  EXPECT_EQ(jcs(R"({"\ufb33":1,"\ud83d\ude00":2,"\u20ac":3})"),
            "{\"\xE2\x82\xAC\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xAC\xB3\":1}");
  EXPECT_EQ(py(R"({"\ufb33":1,"\ud83d\ude00":2,"\u20ac":3})"), R"({"\u20ac":3,"\ufb33":1,"\ud83d\ude00":2})");
  // An overflowing number is refused; nothing is returned.
  auto bad = json::canonical_rfc8785(parsed(R"({"n": 1e400})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid float value");
  EXPECT_FALSE(json::canonical_rfc8785(parsed("[-1e400]")));
}

// The examples of RFC 8785 section 3.2.
TEST(JsonCanonical, Rfc8785Examples) {
  const char* input = R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  EXPECT_EQ(jcs(input),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
  const char* sorting = R"({"\u20ac": "Euro Sign", "\r": "Carriage Return", "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One", "\ud83d\ude00": "Emoji: Grinning Face", "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"})";
  auto out = jcs(sorting);
  std::size_t pos = 0;
  for (const char* k : {"\\r", "1", "\xC2\x80", "\xC3\xB6", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xAC\xB3"}) {
    auto at = out.find(std::string("\"") + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GE(at, pos) << k;
    pos = at;
  }
}

// Python's json module is the reference of the Python-dump form.
TEST(JsonCanonical, PythonDumpMatchesPythonJsonModule) {
  auto out = dadur_testing::run_python(dadur_testing::system_python(),
                                       std::string("import sys\nsys.argv = ['g', '11', '400']\n") + GENERATOR);
  auto docs = split(out, '\x1e');
  ASSERT_EQ(docs.size(), 400u);
  for (const auto& doc : docs) {
    auto parts = split(doc, '\x1d');
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(py(parts[0]), parts[1]) << parts[0];
  }
}

// Node's JSON with sorted keys (the RFC's own reference) is the reference of the RFC 8785 form.
TEST(JsonCanonical, Rfc8785MatchesEcmascriptReference) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  auto out = dadur_testing::run_python(dadur_testing::system_python(),
                                       std::string("import sys\nsys.argv = ['g', '23', '400']\n") + GENERATOR);
  std::vector<std::string> inputs;
  for (const auto& doc : split(out, '\x1e')) inputs.push_back(split(doc, '\x1d')[0]);
  std::string joined;
  for (std::size_t i = 0; i < inputs.size(); ++i) joined += (i ? "\x1e" : "") + inputs[i];
  auto node = dadur_testing::run_process({"node", "-e", JS_CANONICALIZER}, joined);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  auto expected = split(node.out, '\x1e');
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(jcs(inputs[i]), expected[i]) << inputs[i];
}

// Number to text: the ECMAScript form against Node's String(n), over special values, the RFC
// 8785 appendix values and random bit patterns; and text to number round trips.
TEST(JsonCanonical, EcmascriptNumberFormAgainstNode) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  std::vector<double> values{0.0, -0.0, 5e-324, -5e-324, 1.7976931348623157e308, 9007199254740992.0,
                            295147905179352830000.0, 1e21, 1e-7, 1e-6, 0.1, 1.0 / 3.0, 123456789012345680000.0};
  for (std::uint64_t bits : {0x44b52d02c7e14af5ULL, 0x44b52d02c7e14af6ULL, 0x44b52d02c7e14af7ULL, 0x444b1ae4d6e2ef4eULL,
                             0x444b1ae4d6e2ef4fULL, 0x444b1ae4d6e2ef50ULL, 0x3eb0c6f7a0b5ed8cULL, 0x3eb0c6f7a0b5ed8dULL,
                             0x41b3de4355555553ULL, 0x41b3de4355555554ULL, 0x41b3de4355555555ULL, 0x41b3de4355555556ULL,
                             0x41b3de4355555557ULL, 0xbecbf647612f3696ULL, 0x43143ff3c1cb0959ULL})
    values.push_back(std::bit_cast<double>(bits));
  values = test_doubles(std::move(values), 99, 5000);
  std::string input = as_lines(values);
  auto node = dadur_testing::run_process(
      {"node", "-e",
       "const l=require('fs').readFileSync(0,'utf8').split('\\n');process.stdout.write(l.map(t=>String(Number(t))).join('\\n'))"},
      input);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  auto expected = split(node.out, '\n');
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(json::format_f64_ecmascript(values[i]), expected[i]) << std::bit_cast<std::uint64_t>(values[i]);
    auto shortest = json::format_f64_shortest(values[i]);
    auto back = json::read_f64(shortest);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.value), std::bit_cast<std::uint64_t>(values[i])) << shortest;
  }
}

// Numbers built from doubles are written as Python writes floats, so a Python reader that loads
// and dumps a value again keeps its bytes.
TEST(JsonCanonical, NumbersFromDoublesMatchPythonRepr) {
  std::vector<double> values = {0.0, -0.0, 1.0, 0.5, 1e15, 1e16, 1e-4, 1e-5, 1.5e-7, 1e22, 5e-324, 1.7976931348623157e308,
                                123456789012345680000.0, 0.1, -2.5, 1e100};
  values = test_doubles(std::move(values), 17, 3000);
  std::string input = as_lines(values);
  auto out = dadur_testing::run_python(
      dadur_testing::system_python(),
      "import sys, json\nprint('\\n'.join(json.dumps(float(t)) for t in sys.stdin.read().split('\\n')), end='')\n", input);
  auto expected = split(out, '\n');
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(json::format_f64_python(values[i]), expected[i]);
    EXPECT_EQ(json::canonical_python_dump(json::Value::from_f64(values[i])), expected[i]);
  }
}

TEST(JsonCanonical, ShortestNumberLayout) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},     {0.5, "0.5"},       {100.0, "100.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1e-5, "0.00001"}, {1e-6, "1e-6"},    {-0.0, "-0.0"},   {1.5e-7, "1.5e-7"},          {123.456, "123.456"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(json::format_f64_shortest(d), text);
}
