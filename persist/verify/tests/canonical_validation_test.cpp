// The strict envelope format checks: date-times, hex, signed_at in the future, the walk order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "persist/verify/canonical_validation.hpp"

namespace {

namespace cv = dadur_persist::verify::canonical_validation;
namespace json = dadur_base::json;
using Kind = cv::CanonicalizationError::Kind;

const cv::Instant NOW{1740823200, 0};  // 2025-03-01T10:00:00Z

// The walk's verdict on {key: text} as the error's display text, or "" when it passes.
std::string verdict(const std::string& key, const std::string& text, const cv::Instant& now = NOW) {
  auto r = cv::walk(json::Object{{key, text}}, now);
  return r ? "" : r.error().to_string();
}

TEST(CanonicalValidation, MemberChecksByKey) {
  const std::string dt = "VUV \u00a70.5 invalid datetime: ";
  const std::string hx = "VUV \u00a70.6 invalid hex: ";
  const std::string dash = " \u2014 ";
  struct Case {
    std::string key, text, expected;
  };
  const std::vector<Case> cases = {
      {"created_at", "2025-03-01T10:00:00.000Z", ""},
      {"created_at", "2025-03-01T10:00:00Z",
       dt + "\"2025-03-01T10:00:00Z\"" + dash + "length 20 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"valid_to", "2025-03-01T10:00:00.000+00:00",
       dt + "\"2025-03-01T10:00:00.000+00:00\"" + dash + "length 29 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"revoked_at", "2025-03-01T10:00:00.000z",
       dt + "\"2025-03-01T10:00:00.000z\"" + dash +
           "trailing character is not literal uppercase 'Z' (VUV \u00a70.5 forbids '+00:00' and 'z')"},
      {"scrub_timestamp", "2025-03-01T10:00:00,000Z",
       dt + "\"2025-03-01T10:00:00,000Z\"" + dash + "expected '.' at position 19 (3 fractional digits required)"},
      {"effective_at", "2025-03-01T10:00:00.0a0Z",
       dt + "\"2025-03-01T10:00:00.0a0Z\"" + dash + "non-digit at fractional position 21"},
      {"asserted_at", "2025-02-30T10:00:00.000Z",
       dt + "\"2025-02-30T10:00:00.000Z\"" + dash + "RFC3339 parse failed (invalid calendar values?)"},
      {"valid_from", "2025-03-01 10:00:00.000Z", ""},
      {"content_hash", "ABCD",
       hx + "\"ABCD\"" + dash + "uppercase digit 'A' at position 0 (VUV \u00a70.6: hex MUST be lowercase)"},
      {"persist_row_hash", "abc", hx + "\"abc\"" + dash + "odd hex length 3 (not a whole-byte sequence)"},
      {"hash_algorithm", "sha256", hx + "\"sha256\"" + dash + "non-hex character 's' at position 0"},
      {"sha256_hex", "", ""},
      {"key_hex", "ab\xc3\xa9", hx + "\"ab\u00e9\"" + dash + "non-hex character '\u00c3' at position 2"},
      {"signature", "DEADBEEF",
       hx + "\"DEADBEEF\"" + dash + "uppercase digit 'D' at position 0 (VUV \u00a70.6: hex MUST be lowercase)"},
      {"signature", "3q2+7w==", ""},
      {"signature_pqc", "abc", hx + "\"abc\"" + dash + "odd hex length 3 (not a whole-byte sequence)"},
      {"signature", "", ""},
      {"note", "ABCD", ""},
      {"signed_at", "2025-03-01T10:05:00.000Z", ""},
      {"signed_at", "2025-03-01T10:05:01.000Z",
       "VUV \u00a70.7 signed_at in future: \"2025-03-01T10:05:01.000Z\" (301s ahead of now)"},
      {"signed_at", "2025-03-01T10:05:00.500Z",
       "VUV \u00a70.7 signed_at in future: \"2025-03-01T10:05:00.500Z\" (300s ahead of now)"},
      {"signed_at", "2025-03-01T10:05:00Z",
       dt + "\"2025-03-01T10:05:00Z\"" + dash + "length 20 != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)"},
      {"signed_at", "2020-03-01T10:05:00.000Z", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.key, c.text), c.expected) << c.key << " = " << c.text;
}

TEST(CanonicalValidation, OnlyStringMembersAreChecked) {
  EXPECT_TRUE(cv::walk(json::Object{{"signed_at", 1}}, NOW));
  EXPECT_TRUE(cv::walk(json::Object{{"content_hash", json::Array{"ABCD"}}}, NOW));
  EXPECT_TRUE(cv::walk(json::Value("ABCD"), NOW));
}

TEST(CanonicalValidation, ReportsTheFirstViolationDepthFirstInKeyOrder) {
  auto doc = json::parse(R"({"b": {"content_hash": "B"}, "a": [{"x": [{"deep_hash": "A"}]}]})");
  ASSERT_TRUE(doc);
  auto r = cv::walk(*doc, NOW);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidHex);
  EXPECT_EQ(r.error().value(), "A");

  auto nested = json::parse(R"({"outer": [[{"signed_at": "2025-03-01T11:00:00.000Z"}]]})");
  auto n = cv::walk(*nested, NOW);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), Kind::SignedAtInFuture);
  EXPECT_EQ(n.error().seconds_ahead(), 3600);
}

TEST(CanonicalValidation, HexWithExpectedLength) {
  EXPECT_TRUE(cv::validate_canonical_hex("00ff", 2));
  auto r = cv::validate_canonical_hex("00ff", 32);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), "decoded length 2 bytes != expected 32 bytes");
}

TEST(CanonicalValidation, SignedAtThatDoesNotReadIsAnInvalidDatetime) {
  auto r = cv::validate_signed_at_not_future("tomorrow", NOW, cv::SIGNED_AT_TOLERANCE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidDatetime);
  EXPECT_EQ(r.error().reason().rfind("RFC3339 parse failed: ", 0), 0u) << r.error().reason();
}

TEST(CanonicalValidation, ErrorsCarryALogExcerpt) {
  const std::string long_hex(300, 'A');
  auto r = cv::validate_canonical_hex(long_hex, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), std::string(128, 'A') + "\u2026");
  auto d = cv::validate_canonical_datetime("2025-03-01T10:00:00.000Y");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().value(), "2025-03-01T10:00:00.000Y");
}

TEST(CanonicalValidation, TruncateForLogCountsCharacters) {
  EXPECT_EQ(cv::truncate_for_log(std::string(128, 'x')), std::string(128, 'x'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\u00e9";  // 200 bytes, 100 characters
  EXPECT_EQ(cv::truncate_for_log(wide), wide + "\u2026");
  std::string longer;
  for (int i = 0; i < 130; ++i) longer += "\u00e9";
  std::string first128;
  for (int i = 0; i < 128; ++i) first128 += "\u00e9";
  EXPECT_EQ(cv::truncate_for_log(longer), first128 + "\u2026");
}

TEST(CanonicalValidation, QuotesControlCharactersInMessages) {
  EXPECT_EQ(verdict("x_hash", "a\nb"),
            "VUV \u00a70.6 invalid hex: \"a\\nb\" \u2014 non-hex character '\\n' at position 1");
}

}  // namespace
