#include "base/src/json_indent.hpp"

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "testing/src/testing.hpp"

namespace dadur_base::json {
namespace {

TEST(JsonIndent, LaysOutCompactText) {
  EXPECT_EQ(indent_compact(R"({"a":1,"b":[],"c":{},"d":[true,{"e":"x,y:[z]{\"\\"}]})"),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    true,\n    {\n      \"e\": \"x,y:[z]{\\\"\\\\\"\n"
            "    }\n  ]\n}");
  EXPECT_EQ(indent_compact("{}"), "{}");
  EXPECT_EQ(indent_compact("\"s\""), "\"s\"");
}

// Python's json.dumps(indent=2) is the reference of the layout.
TEST(JsonIndent, MatchesPythonIndentTwo) {
  const std::string doc =
      R"({"z":[1,2.5,-3,{"k":null,"l":[[]],"m":{"n":{}}}],"a":"\u00e9\n\"q\"","b":false,"long":[["x"],["y","z"]]})";
  auto value = parse(doc);
  ASSERT_TRUE(value);
  const std::string expected = dadur_testing::run_python(
      dadur_testing::system_python(),
      "import sys, json\nsys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=2, sort_keys=True, "
      "ensure_ascii=False))",
      doc);
  EXPECT_EQ(indent_compact(to_text(*value)), expected);
}

}  // namespace
}  // namespace dadur_base::json
