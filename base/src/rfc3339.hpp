// RFC 3339 date-times: a strict reader, a relaxed reader, and writers.
//
// Failures carry the date-time reader's fixed reasons ("input is out of range", "premature end
// of input", ...), which many messages of the system quote verbatim.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dadur_base::rfc3339 {

enum class ParseError {
  OutOfRange,  // "input is out of range"
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
  BadFormat,   // "bad or unsupported format string"
};

std::string_view to_string(ParseError e);

// A UTC instant with nanosecond resolution over the years -262143..262143. A leap second is
// held as second 59 with `nanos` of 1,000,000,000 or more.
struct Instant {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;  // 0..1'999'999'999

  auto operator<=>(const Instant&) const = default;

  static Instant from_sys(std::chrono::system_clock::time_point tp);
  static Instant now();
  // The nanosecond time point (a leap second folds into the following second).
  std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const;
  std::int64_t unix_millis() const { return unix_seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000); }
};

// A parsed date-time: the UTC instant and the offset (seconds east of UTC) it was written with.
struct DateTime {
  Instant instant;
  std::int32_t offset_seconds = 0;
};

// Strict RFC 3339 section 5.6: "YYYY-MM-DD", "T"/"t"/" ", "hh:mm:ss", optional "." and
// digits (nine kept, the rest skipped), then "Z"/"z" or "+hh:mm"/"-hh:mm" (U+2212 counts as
// "-"); nothing after.
std::expected<DateTime, ParseError> parse_strict(std::string_view text);

// The lenient reader: whitespace allowed before the year and around "-" and ":", a signed
// year of any length or one to four digits, one- or two-digit fields, whitespace before the
// zone, "UTC" in any case as a zone, ":" and whitespace between offset hours and minutes,
// trailing whitespace.
std::expected<DateTime, ParseError> parse_relaxed(std::string_view text);

enum class Fraction {
  Auto,    // none when zero, else 3, 6 or 9 digits: the fewest that hold the value exactly
  None,    // seconds only
  Millis,  // always 3 digits
  Micros,  // always 6 digits
  Nanos,   // always 9 digits
};

enum class Zone {
  Z,          // "Z"
  PlusZero,   // "+00:00"
};

// Writes the instant in UTC: the year as four digits (with an explicit sign and at least five
// characters outside 0..9999), "T", the time (a leap second as second 60), the fraction as
// asked and the zone.
std::string format(const Instant& instant, Fraction fraction = Fraction::Auto, Zone zone = Zone::Z);

// Writes the instant at a given offset ("+hh:mm"; zero offset as "+00:00" or "Z" per `zone`).
std::string format_with_offset(const DateTime& dt, Fraction fraction = Fraction::Auto, Zone zero_zone = Zone::PlusZero);

// Civil-calendar helpers over the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
bool is_valid_date(std::int64_t year, unsigned month, unsigned day);

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;  // second 60 for a leap second
  std::uint32_t nanos;                          // 0..999'999'999
};
Civil to_civil(const Instant& instant, std::int32_t offset_seconds = 0);

}  // namespace dadur_base::rfc3339
