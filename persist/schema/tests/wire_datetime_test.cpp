#include "persist/schema/wire_datetime.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "testing/src/testing.hpp"

namespace dadur_persist::schema::wire_datetime {
namespace {

using dadur_base::rfc3339::to_string;

// Texts the strict reading accepts. Their instants are checked against Python's own
// datetime.fromisoformat (lower-case separators and U+2212 normalised first, since Python does
// not take them), to the microsecond.
const std::vector<std::string> kStrictValid = {
    "2025-03-01T10:00:00Z",
    "2025-03-01t10:00:00z",
    "2025-03-01 10:00:00+00:00",
    "2024-05-01T12:30:00.120+02:00",
    "2024-05-01t12:30:00z",
    "2024-05-01 12:30:00Z",
    "2025-03-01T10:00:00.1234567899Z",
    "1999-12-31T23:30:00-05:30",
    "2000-02-29T00:00:00\xE2\x88\x92" "01:00",
    "0001-01-01T00:00:00+23:59",
    "9999-12-31T23:59:59.999999-23:59",
};

TEST(WireDateTime, StrictReadingAgreesWithPythonDatetime) {
  std::string input;
  for (const auto& t : kStrictValid) input += t + "\n";
  auto out = dadur_testing::run_python(dadur_testing::system_python(), R"(
import sys, datetime
for line in sys.stdin.read().splitlines():
    t = line.replace("\u2212", "-").replace("t", "T").replace("z", "Z")
    d = datetime.datetime.fromisoformat(t)
    delta = d - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    print(delta.days * 86400 + delta.seconds, delta.microseconds)
)", input);
  std::istringstream lines(out);
  for (const auto& text : kStrictValid) {
    std::int64_t secs = 0;
    std::int64_t micros = 0;
    ASSERT_TRUE(lines >> secs >> micros) << text;
    auto w = WireDateTime::parse(text);
    ASSERT_TRUE(w.has_value()) << text << ": " << to_string(w.error());
    EXPECT_EQ(w->wire_text(), text);
    EXPECT_EQ(w->instant().unix_seconds, secs) << text;
    EXPECT_EQ(w->instant().nanos / 1000, micros) << text;
  }
}

TEST(WireDateTime, KeepsItsTextAndTheFractionToNanoseconds) {
  auto a = WireDateTime::parse("2025-03-01T10:00:00Z");
  auto b = WireDateTime::parse("2025-03-01t10:00:00z");
  auto c = WireDateTime::parse("2025-03-01 10:00:00+00:00");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->instant(), b->instant());
  EXPECT_EQ(a->instant(), c->instant());
  EXPECT_NE(*a, *b);  // same instant, different received text
  EXPECT_EQ(c->wire_text(), "2025-03-01 10:00:00+00:00");

  // Ten fraction digits: the first nine are kept, the tenth dropped without rounding.
  EXPECT_EQ(parse_rfc3339("2025-03-01T10:00:00.1234567899Z")->nanos, 123456789u);
  EXPECT_EQ(parse_rfc3339("2025-03-01T10:00:00.5Z")->nanos, 500000000u);
  // 12:30:00.120 at +02:00 is 10:30:00.12 UTC.
  auto w = WireDateTime::parse("2024-05-01T12:30:00.120+02:00");
  ASSERT_TRUE(w);
  auto civil = dadur_base::rfc3339::to_civil(w->instant());
  EXPECT_EQ(civil.hour, 10u);
  EXPECT_EQ(civil.minute, 30u);
  EXPECT_EQ(civil.nanos, 120000000u);
  EXPECT_EQ(w->wire_text(), "2024-05-01T12:30:00.120+02:00");
}

TEST(WireDateTime, LeapSecondIsSecond59WithAnExtraSecondOfNanos) {
  auto leap = parse_rfc3339("2016-12-31T23:59:60Z");
  auto before = parse_rfc3339("2016-12-31T23:59:59Z");
  ASSERT_TRUE(leap && before);
  EXPECT_EQ(leap->unix_seconds, before->unix_seconds);
  EXPECT_EQ(leap->nanos, 1000000000u);
  EXPECT_EQ(format_envelope_timestamp(*leap), "2016-12-31T23:59:60Z");
}

struct Refusal {
  std::string text;
  std::string_view reason;
};

TEST(WireDateTime, StrictRefusals) {
  const Refusal cases[] = {
      {"2025-03-01T10:00:00", "premature end of input"},
      {"2024-05-01T12:30Z", "premature end of input"},
      {"2025-03-01T10:00:00+01", "premature end of input"},
      {"2025-03-01T10:00:00+01:", "premature end of input"},
      {"", "premature end of input"},
      {"2025-03-01T10:00:00+0100", "input contains invalid characters"},
      {"2024-05-01T12:30:00+0200", "input contains invalid characters"},
      {"2025-03-01T10:00:00 Z", "input contains invalid characters"},
      {"2024-05-01T12:30:00 UTC", "input contains invalid characters"},
      {"2025-3-01T10:00:00Z", "input contains invalid characters"},
      {"2025-03-01T10:00:00.Z", "input contains invalid characters"},
      {"2025-03-01X10:00:00Z", "input contains invalid characters"},
      {"2025-03-01T10:00:00Z ", "trailing input"},
      {"2025-03-01T10:00:00+01:00x", "trailing input"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T10:60:00Z", "input is out of range"},
      {"2025-03-01T10:00:61Z", "input is out of range"},
      {"2025-13-01T10:00:00Z", "input is out of range"},
      {"2025-03-01T10:00:00+01:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto r = WireDateTime::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(to_string(r.error()), c.reason) << c.text;
  }
}

TEST(EnvelopeTimestamp, RelaxedReading) {
  const std::pair<std::string, std::string> cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
      {"2025-03-01 10:00:00 UTC", "2025-03-01T10:00:00Z"},
      {"2025-03-01 10:00:00 utc", "2025-03-01T10:00:00Z"},
      {" 2025-03-01 10:00:00 utc ", "2025-03-01T10:00:00Z"},
      {"2025-3-1 10:0:0+0100", "2025-03-01T09:00:00Z"},
      {"2025-03-01 11:00:00 +01:00", "2025-03-01T10:00:00Z"},
      {"2024-05-01 10:00:00 UTC", "2024-05-01T10:00:00Z"},
      {"2025-03-01t10:00:00.25z", "2025-03-01T10:00:00.250Z"},
      {"2025 - 03 - 01T 10 : 00 : 00 -01 : 30", "2025-03-01T11:30:00Z"},
  };
  for (const auto& [text, written] : cases) {
    auto r = parse_envelope_timestamp(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << to_string(r.error());
    EXPECT_EQ(format_envelope_timestamp(*r), written) << text;
  }
  const Refusal refused[] = {
      {"2025-03-01T10:00:00+01", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2025-03-01T10:00:00Z x", "trailing input"},
      {"2025-02-30 10:00:00Z", "input is out of range"},
      {"2025-03-01T10:00:00+01:70", "input is out of range"},
  };
  for (const auto& c : refused) {
    auto r = parse_envelope_timestamp(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(to_string(r.error()), c.reason) << c.text;
  }
}

TEST(EnvelopeTimestamp, WriterFractionDigits) {
  auto base = parse_envelope_timestamp("2025-03-01T10:00:00Z");
  ASSERT_TRUE(base);
  auto with = [&](std::uint32_t nanos) {
    auto i = *base;
    i.nanos = nanos;
    return format_envelope_timestamp(i);
  };
  EXPECT_EQ(with(0), "2025-03-01T10:00:00Z");
  EXPECT_EQ(with(250'000'000), "2025-03-01T10:00:00.250Z");
  EXPECT_EQ(with(1'500'000), "2025-03-01T10:00:00.001500Z");
  EXPECT_EQ(with(1), "2025-03-01T10:00:00.000000001Z");
}

}  // namespace
}  // namespace dadur_persist::schema::wire_datetime
