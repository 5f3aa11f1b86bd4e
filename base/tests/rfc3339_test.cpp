#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "base/src/rfc3339.hpp"
#include "testing/src/testing.hpp"

namespace r = dadur_base::rfc3339;
using r::ParseError;

namespace {

std::int64_t unix_of(const char* text) { return r::parse_strict(text)->instant.unix_seconds; }

}  // namespace

TEST(Rfc3339, StrictAccepts) {
  struct Case {
    const char* text;
    const char* utc;  // expected instant, written back in UTC
    std::int32_t offset;
  };
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z", 0},
      {"2025-03-01t10:00:00z", "2025-03-01T10:00:00Z", 0},
      {"2025-03-01 10:00:00+01:00", "2025-03-01T09:00:00Z", 3600},
      {"2025-03-01T10:00:00.5Z", "2025-03-01T10:00:00.500Z", 0},
      {"2025-03-01T10:00:00.000001Z", "2025-03-01T10:00:00.000001Z", 0},
      {"2025-03-01T10:00:00.1234567899Z", "2025-03-01T10:00:00.123456789Z", 0},
      {"2025-03-01T10:00:00\xe2\x88\x92" "01:30", "2025-03-01T11:30:00Z", -5400},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z", 0},
      {"2000-02-29T00:00:00-23:59", "2000-02-29T23:59:00Z", -86340},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z", 0},
  };
  for (const auto& c : cases) {
    auto dt = r::parse_strict(c.text);
    ASSERT_TRUE(dt) << c.text << ": " << r::to_string(dt.error());
    EXPECT_EQ(r::format(dt->instant), c.utc) << c.text;
    EXPECT_EQ(dt->offset_seconds, c.offset) << c.text;
  }
  EXPECT_EQ(unix_of("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(unix_of("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(r::parse_strict("2016-12-31T23:59:60Z")->instant.nanos, 1'000'000'000u);
}

TEST(Rfc3339, StrictRefusesWithTheReadersReasons) {
  struct Case {
    const char* text;
    ParseError error;
  };
  const Case cases[] = {
      {"2025-03-01", ParseError::TooShort},
      {"2025-03-01T10:00:0", ParseError::TooShort},
      {"2025-03-01T10:00:00", ParseError::TooShort},
      {"2025-03-01T10:00:00+01", ParseError::TooShort},
      {"2025-03-01T10:00:00+01:0", ParseError::TooShort},
      {"2025-03-01T10:00:00.", ParseError::TooShort},
      {"2025-03-01T10:00:00.Z", ParseError::Invalid},
      {"2025-03-01T10:00:00+0100", ParseError::Invalid},
      {"2025-03-01X10:00:00Z", ParseError::Invalid},
      {"2025/03/01T10:00:00Z", ParseError::Invalid},
      {"a025-03-01T10:00:00Z", ParseError::Invalid},
      {"2025-03-01T10:00:00 Z", ParseError::Invalid},
      {"2025-13-01T10:00:00Z", ParseError::OutOfRange},
      {"2025-00-01T10:00:00Z", ParseError::OutOfRange},
      {"2025-02-29T10:00:00Z", ParseError::OutOfRange},
      {"2025-04-31T10:00:00Z", ParseError::OutOfRange},
      {"2025-03-01T24:00:00Z", ParseError::OutOfRange},
      {"2025-03-01T10:60:00Z", ParseError::OutOfRange},
      {"2025-03-01T10:00:61Z", ParseError::OutOfRange},
      {"2025-03-01T10:00:00+01:60", ParseError::OutOfRange},
      {"2025-03-01T10:00:00+24:00", ParseError::OutOfRange},
      {"2025-03-01T10:00:00Z ", ParseError::TooLong},
      {"2025-03-01T10:00:00+01:00x", ParseError::TooLong},
  };
  for (const auto& c : cases) {
    auto dt = r::parse_strict(c.text);
    ASSERT_FALSE(dt) << c.text;
    EXPECT_EQ(r::to_string(dt.error()), r::to_string(c.error)) << c.text;
  }
}

TEST(Rfc3339, RelaxedReader) {
  const std::pair<const char*, const char*> accepted[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
      {"2025-03-01 10:00:00 UTC", "2025-03-01T10:00:00Z"},
      {"2025-03-01 10:00:00 uTc", "2025-03-01T10:00:00Z"},
      {"2025-3-1 10:0:0+0100", "2025-03-01T09:00:00Z"},
      {" 2025 - 03 - 01T 10 : 00 : 00.25 Z  ", "2025-03-01T10:00:00.250Z"},
      {"2025-03-01t10:00:00+01 : 30", "2025-03-01T08:30:00Z"},
      {"+12345-01-01T00:00:00Z", "+12345-01-01T00:00:00Z"},
      {"-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
      {"5-01-01T00:00:00Z", "0005-01-01T00:00:00Z"},
  };
  for (auto [text, utc] : accepted) {
    auto dt = r::parse_relaxed(text);
    ASSERT_TRUE(dt) << text << ": " << r::to_string(dt.error());
    EXPECT_EQ(r::format(dt->instant), utc) << text;
  }
  const std::pair<const char*, ParseError> refused[] = {
      {"2025-03-01T10:00:00", ParseError::TooShort},
      {"2025-03-01T10:00:00Zjunk", ParseError::TooLong},
      {"2025-03-01T10:00:00+01:6", ParseError::TooShort},
      {"2025-03-01T10:00:00+01:61", ParseError::OutOfRange},
      {"12345-01-01T00:00:00Z", ParseError::Invalid},
      {"2025-03-01T10:00:00 GMT", ParseError::Invalid},
      {"2025-03-01T10", ParseError::TooShort},
  };
  for (auto [text, error] : refused) {
    auto dt = r::parse_relaxed(text);
    ASSERT_FALSE(dt) << text;
    EXPECT_EQ(r::to_string(dt.error()), r::to_string(error)) << text;
  }
}

TEST(Rfc3339, WriterForms) {
  auto i = r::parse_strict("2025-03-01T10:00:00.25Z")->instant;
  EXPECT_EQ(r::format(i), "2025-03-01T10:00:00.250Z");
  EXPECT_EQ(r::format(i, r::Fraction::Auto, r::Zone::PlusZero), "2025-03-01T10:00:00.250+00:00");
  EXPECT_EQ(r::format(i, r::Fraction::None), "2025-03-01T10:00:00Z");
  EXPECT_EQ(r::format(i, r::Fraction::Micros), "2025-03-01T10:00:00.250000Z");
  EXPECT_EQ(r::format(i, r::Fraction::Nanos), "2025-03-01T10:00:00.250000000Z");
  auto dt = *r::parse_strict("2025-03-01T10:00:00.000000001-05:30");
  EXPECT_EQ(r::format_with_offset(dt), "2025-03-01T10:00:00.000000001-05:30");
  EXPECT_EQ(r::format(dt.instant), "2025-03-01T15:30:00.000000001Z");
}

// Python's calendar and datetime are the reference for the calendar arithmetic and the writer.
TEST(Rfc3339, AgreesWithPythonOnRandomInstants) {
  std::mt19937_64 rng(3);
  std::ostringstream input;
  std::vector<std::string> texts;
  for (int k = 0; k < 300; ++k) {
    int year = 1 + static_cast<int>(rng() % 9998);
    int month = 1 + static_cast<int>(rng() % 12);
    int day = 1 + static_cast<int>(rng() % 28);
    int off_min = static_cast<int>(rng() % (2 * 1439 + 1)) - 1439;
    unsigned nanos = static_cast<unsigned>(rng() % 4 == 0 ? 0 : rng() % 1'000'000) * 1000;
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06u%c%02d:%02d", year, month, day,
                  static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60),
                  nanos / 1000, off_min < 0 ? '-' : '+', std::abs(off_min) / 60, std::abs(off_min) % 60);
    texts.emplace_back(buf);
    input << buf << "\n";
  }
  // Python prints the UTC instant in the writer's form (fraction only when non-zero, 3 or 6 digits).
  auto out = dadur_testing::run_python(dadur_testing::system_python(), R"(
import sys, datetime, calendar
for line in sys.stdin.read().split():
    d = datetime.datetime.fromisoformat(line)
    u = d.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    secs = calendar.timegm(u.timetuple())
    if u.year < 1 or u.year > 9999: raise SystemExit("range")
    frac = "" if u.microsecond == 0 else ("." + ("%03d" % (u.microsecond // 1000) if u.microsecond % 1000 == 0 else "%06d" % u.microsecond))
    print(secs, u.strftime("%Y-%m-%dT%H:%M:%S").rjust(19, "0") + frac + "Z")
)",
                                       input.str());
  std::istringstream lines(out);
  for (const auto& text : texts) {
    std::int64_t secs;
    std::string utc;
    lines >> secs >> utc;
    auto dt = r::parse_strict(text);
    ASSERT_TRUE(dt) << text;
    EXPECT_EQ(dt->instant.unix_seconds, secs) << text;
    // strftime pads years below 1000 inconsistently across platforms; compare from the month on.
    EXPECT_EQ(r::format(dt->instant).substr(4), utc.substr(utc.size() - (r::format(dt->instant).size() - 4)))
        << text;
  }
}
