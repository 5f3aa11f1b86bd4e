#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "testing/src/testing.hpp"

namespace json = dadur_base::json;
using json::Value;

namespace {

std::string error_of(std::string_view text) {
  auto v = json::parse(text);
  if (v) return "ok";
  return v.error().to_string();
}

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(JsonParse, KeepsNumberTextExactly) {
  auto v = json::parse(R"([1.50, 1E+5, -0, 0.0, 123456789012345678901234567890, 1e400, -1.25e-7])");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(json::to_text(*v), "[1.50,1E+5,-0,0.0,123456789012345678901234567890,1e400,-1.25e-7]");
  const auto& a = *v->as_array();
  EXPECT_EQ(a[1].as_f64(), 100000.0);
  EXPECT_FALSE(a[4].as_i64());
  EXPECT_FALSE(a[4].as_u64());
  EXPECT_FALSE(a[5].as_f64());  // overflows to infinity
  EXPECT_EQ(a[2].as_i64(), 0);
}

TEST(JsonParse, IntegerAccessorsCheckRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX, 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_i64(), c.i64) << c.text;
    EXPECT_EQ(v->as_u64(), c.u64) << c.text;
  }
}

TEST(JsonParse, ObjectsSortKeysByBytesAndKeepTheLastDuplicate) {
  auto v = json::parse(R"({"b":1,"a":2,"é":3,"B":4,"ab":5,"a":6})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v), R"({"B":4,"a":6,"ab":5,"b":1,"é":3})");
  EXPECT_EQ((*v)["a"].as_i64(), 6);
  EXPECT_TRUE((*v)["missing"].is_null());
}

TEST(JsonParse, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = json::parse(R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "\u0000"])");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)[0].as_string(), "\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t\"\\");
  EXPECT_EQ((*v)[1].as_string(), std::string_view("\0", 1));
  EXPECT_EQ(json::to_text(*v), "[\"\xC3\xA9\xF0\x9F\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\",\"\\u0000\"]");
}

TEST(JsonParse, NestingOf127LevelsReadsAnd128Fails) {
  EXPECT_EQ(error_of(nested(127, '[', ']')), "ok");
  EXPECT_EQ(error_of(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_EQ(error_of(objects), "ok");
  EXPECT_EQ(error_of("[" + objects + "]"), "recursion limit exceeded at line 1 column 632");
  // Deep input never overflows the stack: it stops at the limit.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(json::validate(nested(127, '[', ']')));
  EXPECT_FALSE(json::validate(nested(128, '[', ']')));
}

// The reader's texts and positions for each class of malformed input.
TEST(JsonParse, MalformedInputTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(error_of(text), expected) << text;
}

// Every proper prefix of a document is refused as an early end of input (never accepted,
// never a crash), and the position is the end of the prefix.
TEST(JsonParse, TruncationAtEveryPosition) {
  const std::string doc = R"({"a": [1, -2.5e+3, "x\u00e9\n"], "b": {"c": null, "d": true, "e": false}})";
  ASSERT_TRUE(json::parse(doc));
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto prefix = doc.substr(0, n);
    auto v = json::parse(prefix);
    ASSERT_FALSE(v) << prefix;
    EXPECT_EQ(v.error().category(), json::Error::Category::Eof) << prefix << " -> " << v.error().to_string();
    EXPECT_EQ(v.error().line(), 1u);
    EXPECT_EQ(v.error().column(), n) << prefix;
  }
}

// Where our position points at the offending character, it is the same line and column that
// Python's json module reports for the same input.
TEST(JsonParse, PositionsAgreeWithPythonForOffendingCharacters) {
  const std::vector<std::string> inputs = {
      "[1,]", "{\"a\" 1}", "{1:2}", "[1 2]", "{\"a\":1 \"b\":2}", "x", "[,1]", "{} x",
      "[\n  1,\n  2 3]", "{\n\"k\": [true,\n false,\n ]}", "1 2",
  };
  std::string script =
      "import json, sys\n"
      "for line in sys.stdin.read().split('\\x1e'):\n"
      "    try:\n"
      "        json.loads(line)\n"
      "        print('ok')\n"
      "    except json.JSONDecodeError as e:\n"
      "        print(e.lineno, e.colno)\n";
  std::string input;
  for (std::size_t i = 0; i < inputs.size(); ++i) input += (i ? "\x1e" : "") + inputs[i];
  auto out = dadur_testing::run_python(dadur_testing::system_python(), script, input);
  std::istringstream lines(out);
  for (const auto& text : inputs) {
    std::size_t line = 0, column = 0;
    lines >> line >> column;
    auto v = json::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().line(), line) << text << ": " << v.error().to_string();
    EXPECT_EQ(v.error().column(), column) << text << ": " << v.error().to_string();
  }
}

TEST(JsonParse, KeepsTheRawTextOfOneMember) {
  auto p = json::parse_keeping_raw("{\"a\":1, \"body\" :  { \"z\": [1, 2] ,\"b\":1.50}  , \"c\":2}", "body");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->raw, "{ \"z\": [1, 2] ,\"b\":1.50}");
  EXPECT_EQ(json::to_text(p->value["body"]), "{\"b\":1.50,\"z\":[1,2]}");
  auto none = json::parse_keeping_raw("[1]", "body");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->raw);
  auto last = json::parse_keeping_raw(R"({"body":1,"body":"two"})", "body");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->raw, "\"two\"");
}

TEST(JsonValue, BuildsInCodeAndCompares) {
  Value v = json::Object{{"n", 10}, {"s", "text"}, {"list", json::Array{true, nullptr, -3}}, {"f", Value::from_f64(0.5)}};
  EXPECT_EQ(json::to_text(v), R"({"f":0.5,"list":[true,null,-3],"n":10,"s":"text"})");
  EXPECT_EQ(v, *json::parse(R"({"s":"text","n":10,"list":[true,null,-3],"f":0.5})"));
  EXPECT_NE(Value(json::Number::from_text("1.0").value()), Value(1));
  EXPECT_TRUE(Value::from_f64(std::numeric_limits<double>::infinity()).is_null());
  json::Object o;
  o["b"] = 1;
  o.set("a", "x");
  o["b"] = 2;
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(json::to_text(o), R"({"b":2})");
  EXPECT_FALSE(json::Number::from_text("01"));
  EXPECT_FALSE(json::Number::from_text("1."));
  EXPECT_TRUE(json::Number::from_text("-0.0e-0"));
}

// Every array and object keeps all its items, whatever the text around them: brackets, braces,
// commas, colons and escaped quotes inside strings, whitespace, empty and nested containers,
// repeated keys. Checked against Python's json module reading the same text.
TEST(JsonParse, ContainersKeepEveryItemAgreeingWithPython) {
  const std::vector<std::string> inputs = {
      "[]",
      "{}",
      "[[],{},[[]],[{}],{\"a\":[]}]",
      "[ 1 , [ 2 , 3 ] , { \"k\" : [ ] } , 4 ]",
      "[\"a,b\",\"]\",\"}\",\"[\",\"{\",\":\",\",,\"]",
      "{\"x,y\":\"]\",\"q\\\"]\":[1,\"\\\\\"],\"e\":\"\\\\\"}",
      "[\"\\\\\",[\"\\\\\\\"\"],\"\\\\\\\\\"]",
      "{\"a\":1,\"b\":2,\"a\":3,\"c\":{\"z\":[],\"z\":[1,2]}}",
      "\n[\t{\r\n\"k\"\t:\n[ ]\n}\n,\n[\n[\n1\n]\n]\n]\n",
      "[[[[[[1,[],2]]]]],[[[{},{\"u\":\"\\u005d\\u002c\"}]]]]",
      "\"just, a [string]\"",
  };
  std::string script =
      "import json, sys\n"
      "for text in sys.stdin.read().split('\\x1e'):\n"
      "    print(json.dumps(json.loads(text), separators=(',', ':'), sort_keys=True, ensure_ascii=False))\n";
  std::string input;
  for (std::size_t i = 0; i < inputs.size(); ++i) input += (i ? "\x1e" : "") + inputs[i];
  auto out = dadur_testing::run_python(dadur_testing::system_python(), script, input);
  std::istringstream lines(out);
  for (const auto& text : inputs) {
    std::string expected;
    std::getline(lines, expected);
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().to_string();
    EXPECT_EQ(json::to_text(*v), expected) << text;
    auto raw = json::parse_keeping_raw(text, "k");
    ASSERT_TRUE(raw) << text;
    EXPECT_EQ(raw->value, *v) << text;
  }
}

// Empty arrays and objects read from text are like any other: they compare equal to ones built
// in code, copy, and grow when changed (a copy taken before keeps its own content).
TEST(JsonValue, EmptyContainersReadAndGrowLikeAnyOther) {
  auto v = json::parse(R"({"a":[],"o":{},"n":[[],{}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], Value(json::Array{}));
  EXPECT_EQ((*v)["o"], Value(json::Object{}));
  EXPECT_NE((*v)["a"], (*v)["o"]);
  EXPECT_NE((*v)["a"], Value(json::Array{1}));
  ASSERT_NE((*v)["a"].as_array(), nullptr);
  EXPECT_TRUE((*v)["a"].as_array()->empty());
  ASSERT_NE((*v)["o"].as_object(), nullptr);
  EXPECT_TRUE((*v)["o"].as_object()->empty());
  EXPECT_EQ((*v)["o"].as_array(), nullptr);
  EXPECT_EQ((*v)["a"].as_object(), nullptr);
  EXPECT_EQ((*v)["o"]["missing"], Value());
  EXPECT_EQ((*v)["a"][0], Value());

  const Value before = *v;
  json::Object* top = v->as_object();
  ASSERT_NE(top, nullptr);
  top->find("a")->as_array()->push_back(1);
  top->find("a")->as_array()->push_back("two");
  (*top)["o"].as_object()->set("k", true);
  EXPECT_EQ(top->find("o")->find("absent"), nullptr);
  (*top)["n"].as_array()->at(0).as_array()->emplace_back(nullptr);
  EXPECT_EQ(json::to_text(*v), R"({"a":[1,"two"],"n":[[null],{}],"o":{"k":true}})");
  EXPECT_EQ(json::to_text(before), R"({"a":[],"n":[[],{}],"o":{}})");
  EXPECT_EQ(before, *json::parse(R"({"n":[[],{}],"o":{},"a":[]})"));

  Value moved = std::move(*v);
  EXPECT_EQ(json::to_text(moved), R"({"a":[1,"two"],"n":[[null],{}],"o":{"k":true}})");
  Value assigned;
  assigned = before;
  EXPECT_EQ(assigned, before);
  assigned = Value("text");
  EXPECT_EQ(assigned.as_string(), "text");
}

// The examples of RFC 8259 section 13, read and written again as Python's json module does.
TEST(JsonParse, Rfc8259Examples) {
  const std::string image = R"({
        "Image": {
            "Width":  800,
            "Height": 600,
            "Title":  "View from 15th Floor",
            "Thumbnail": {
                "Url":    "http://www.example.com/image/481989943",
                "Height": 125,
                "Width":  100
            },
            "Animated" : false,
            "IDs": [116, 943, 234, 38793]
          }
      })";
  const std::string places = R"([
        {
           "precision": "zip",
           "Latitude":  37.7668,
           "Longitude": -122.3959,
           "Address":   "",
           "City":      "SAN FRANCISCO",
           "State":     "CA",
           "Zip":       "94107",
           "Country":   "US"
        },
        {
           "precision": "zip",
           "Latitude":  37.371991,
           "Longitude": -122.026020,
           "Address":   "",
           "City":      "SUNNYVALE",
           "State":     "CA",
           "Zip":       "94085",
           "Country":   "US"
        }
      ])";
  std::string script =
      "import json, sys\n"
      "for doc in sys.stdin.read().split('\\x1e'):\n"
      "    print(json.dumps(json.loads(doc), sort_keys=True, separators=(',', ':'), ensure_ascii=False))\n";
  auto out = dadur_testing::run_python(dadur_testing::system_python(), script, image + "\x1e" + places);
  std::istringstream lines(out);
  std::string expected_image, expected_places;
  std::getline(lines, expected_image);
  std::getline(lines, expected_places);
  EXPECT_EQ(json::to_text(*json::parse(image)), expected_image);
  // Python writes its floats in shortest form (-122.02602); the value keeps the text -122.026020.
  auto p = json::to_text(*json::parse(places));
  EXPECT_EQ(p.replace(p.find("-122.026020"), 11, "-122.02602"), expected_places);
  for (const char* scalar : {"\"Hello world!\"", "42", "true"}) EXPECT_EQ(json::to_text(*json::parse(scalar)), scalar);
}

TEST(JsonWrite, PlainIntegersOptionRewritesOnlyIntegersWithin64Bits) {
  struct Case {
    const char* input;
    const char* plain;
  };
  const Case cases[] = {
      {"-0", "0"},
      {"0", "0"},
      {"-1", "-1"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},    // beyond 64 bits: text kept
      {"-9223372036854775809", "-9223372036854775809"},
      {"1.50", "1.50"},
      {"-0.0", "-0.0"},
      {"1E+5", "1E+5"},
      {"1e2", "1e2"},
      {R"({"b":[-0,1.0],"a":{"c":-0}})", R"({"a":{"c":0},"b":[0,1.0]})"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(json::to_text(*v, json::WriteOptions{.plain_integers = true}), c.plain) << c.input;
    // Without the option every number keeps its text.
    auto again = json::parse(json::to_text(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v) << c.input;
  }
  EXPECT_EQ(json::to_text(*json::parse("[-0]")), "[-0]");
}
