#include "persist/schema/version.hpp"

#include <gtest/gtest.h>

#include "persist/schema/schema.hpp"

namespace dadur_persist::schema {
namespace {

TEST(SchemaVersion, KnownTextsReferToTheirBuiltInConstant) {
  for (std::string_view known : SUPPORTED_SCHEMA_VERSIONS) {
    auto v = SchemaVersion::parse_lenient(std::string(known));
    EXPECT_TRUE(v.is_builtin()) << known;
    EXPECT_EQ(v.text().data(), known.data()) << known;
    EXPECT_EQ(v.text(), known);
  }
}

TEST(SchemaVersion, OtherTextsAreHeldUnchanged) {
  for (std::string_view other : {"2.7.10", "", "2.7.9 ", "2.07.9", "9.9", "2.7.LEGACY", "3.0"}) {
    auto v = SchemaVersion::parse_lenient(other);
    EXPECT_FALSE(v.is_builtin()) << other;
    EXPECT_FALSE(v.is_supported()) << other;
    EXPECT_EQ(v.text(), other);
  }
}

TEST(SchemaVersion, DefaultIsLegacyAndEqualityIsByText) {
  SchemaVersion d;
  EXPECT_EQ(d.text(), "2.7.legacy");
  EXPECT_TRUE(d.is_builtin());
  EXPECT_EQ(d, SchemaVersion::parse_lenient("2.7.legacy"));
  EXPECT_NE(SchemaVersion::parse_lenient("2.8.0"), d);
  EXPECT_EQ(SchemaVersion::parse_lenient("2.8.0"), SchemaVersion::parse_lenient(std::string("2.8.0")));
  // Copies of an owned version keep their own text.
  auto owned = SchemaVersion::parse_lenient("x.y");
  auto copy = owned;
  EXPECT_EQ(copy.text(), "x.y");
  EXPECT_NE(copy.text().data(), owned.text().data());
}

TEST(SchemaVersion, SupportedListOrder) {
  ASSERT_EQ(SUPPORTED_SCHEMA_VERSIONS.size(), 4u);
  EXPECT_EQ(SUPPORTED_SCHEMA_VERSIONS[0], "2.7.0");
  EXPECT_EQ(SUPPORTED_SCHEMA_VERSIONS[1], "2.7.9");
  EXPECT_EQ(SUPPORTED_SCHEMA_VERSIONS[2], "2.7.legacy");
  EXPECT_EQ(SUPPORTED_SCHEMA_VERSIONS[3], "3.0.0");
}

struct ErrorCase {
  Error error;
  std::string display;
  std::string detail;
  std::string_view kind;
};

TEST(SchemaError, DisplayDetailAndKind) {
  const ErrorCase cases[] = {
      {JsonError{"trailing characters at line 1 column 5"}, "malformed JSON: trailing characters at line 1 column 5",
       "trailing characters at line 1 column 5", "schema_malformed_json"},
      {UnsupportedSchemaVersion{"9.9", SUPPORTED_SCHEMA_VERSIONS},
       R"(unsupported trace_schema_version: "9.9"; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])", "9.9",
       "schema_unsupported_version"},
      {UnsupportedSchemaVersion{"a\"b\nc\\", SUPPORTED_SCHEMA_VERSIONS},
       R"(unsupported trace_schema_version: "a\"b\nc\\"; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])",
       "a\"b\nc\\", "schema_unsupported_version"},
      {UnsupportedSchemaVersion{"", SUPPORTED_SCHEMA_VERSIONS},
       R"(unsupported trace_schema_version: ""; supported = ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"])", "",
       "schema_unsupported_version"},
      {UnknownTraceLevel{"FULL\t"}, R"(unknown trace_level: "FULL\t")", "FULL\t", "schema_unknown_trace_level"},
      {MissingField{"events"}, "missing required field: events", "events", "schema_missing_field"},
      {FieldTypeMismatch{"attempt_index", "integer", "string"},
       "field attempt_index, has wrong type in component data: expected integer, got string",
       "attempt_index:expected=integer,got=string", "schema_field_type_mismatch"},
      {NegativeAttemptIndex{-5}, "attempt_index must be non-negative, got -5", "-5", "schema_negative_attempt_index"},
      {DataTooDeep{32}, "component data blob exceeds max depth (32)", "32", "schema_data_too_deep"},
      {AttemptIndexOutOfRange{2000, 1024}, "attempt_index out of range: got 2000, max 1024", "got=2000,max=1024",
       "schema_attempt_index_out_of_range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.detail(), c.detail);
    EXPECT_EQ(c.error.kind_code(), c.kind);
  }
}

}  // namespace
}  // namespace dadur_persist::schema
