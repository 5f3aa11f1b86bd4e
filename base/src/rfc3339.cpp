#include "base/src/rfc3339.hpp"

#include <fmt/format.h>
#include <optional>

namespace dadur_base::rfc3339 {
namespace {

constexpr std::int64_t kMaxYear = 262143;
constexpr std::int32_t kMaxOffset = 86399;
constexpr std::string_view kUnicodeMinus = "\xE2\x88\x92";  // U+2212

using Fail = std::unexpected<ParseError>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between `min` and `max` ASCII digits; TooShort when fewer than `min` bytes remain,
// Invalid when fewer than `min` digits stand there.
std::expected<std::int64_t, ParseError> number(std::string_view& s, std::size_t min, std::size_t max) {
  if (s.size() < min) return Fail(ParseError::TooShort);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    if (!is_digit(s[i])) {
      if (i < min) return Fail(ParseError::Invalid);
      break;
    }
    if (n > (INT64_MAX - 9) / 10) return Fail(ParseError::OutOfRange);
    n = n * 10 + (s[i] - '0');
  }
  s.remove_prefix(i);
  return n;
}

std::expected<void, ParseError> literal(std::string_view& s, char c) {
  if (s.empty()) return Fail(ParseError::TooShort);
  if (s.front() != c) return Fail(ParseError::Invalid);
  s.remove_prefix(1);
  return {};
}

// One or more fraction digits after the ".": the first nine are kept, the rest skipped.
std::expected<std::uint32_t, ParseError> nanosecond(std::string_view& s) {
  if (s.empty()) return Fail(ParseError::TooShort);
  if (!is_digit(s.front())) return Fail(ParseError::Invalid);
  std::uint32_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && is_digit(s[i]); ++i)
    if (i < 9) n = n * 10 + static_cast<std::uint32_t>(s[i] - '0');
  for (std::size_t k = std::min<std::size_t>(i, 9); k < 9; ++k) n *= 10;
  s.remove_prefix(i);
  return n;
}

// Unicode white space (the characters with the White_Space property).
std::size_t whitespace_len(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80")) return 3;  // U+1680
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    auto c2 = static_cast<unsigned char>(s[2]);
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (starts("\xE2\x81\x9F")) return 3;  // U+205F
  if (starts("\xE3\x80\x80")) return 3;  // U+3000
  return 0;
}

void trim_start(std::string_view& s) {
  while (auto n = whitespace_len(s)) s.remove_prefix(n);
}

// The numeric zone after the date-time: a sign, two hour digits, a separator and two minute
// digits. `colon_or_space` selects the relaxed separator (any run of ":" and whitespace).
std::expected<std::int32_t, ParseError> offset(std::string_view& s, bool colon_or_space) {
  if (s.empty()) return Fail(ParseError::TooShort);
  if (s.front() == 'Z' || s.front() == 'z') {
    s.remove_prefix(1);
    return 0;
  }
  bool negative;
  if (s.front() == '+') {
    negative = false;
    s.remove_prefix(1);
  } else if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  } else if (s.starts_with(kUnicodeMinus)) {
    negative = true;
    s.remove_prefix(kUnicodeMinus.size());
  } else {
    return Fail(ParseError::Invalid);
  }
  if (s.size() < 2) return Fail(ParseError::TooShort);
  if (!is_digit(s[0]) || !is_digit(s[1])) return Fail(ParseError::Invalid);
  std::int32_t hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);

  if (colon_or_space) {
    for (;;) {
      if (!s.empty() && s.front() == ':') {
        s.remove_prefix(1);
      } else if (auto n = whitespace_len(s)) {
        s.remove_prefix(n);
      } else {
        break;
      }
    }
  } else {
    auto r = literal(s, ':');
    if (!r) return Fail(r.error());
  }

  if (s.size() < 2) return Fail(ParseError::TooShort);
  if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) return Fail(ParseError::OutOfRange);
  if (!(s[0] >= '0' && s[0] <= '5') || !is_digit(s[1])) return Fail(ParseError::Invalid);
  std::int32_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  std::int32_t seconds = hours * 3600 + minutes * 60;
  return negative ? -seconds : seconds;
}

struct Fields {
  std::int64_t year = 0;
  std::int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;
};

std::expected<void, ParseError> check_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v >= lo && v <= hi ? std::expected<void, ParseError>{} : Fail(ParseError::OutOfRange);
}

// Returns the failure of a step that yields std::expected.
#define DADUR_STEP(expr)                                \
  do {                                                  \
    if (auto r_ = (expr); !r_) return Fail(r_.error()); \
  } while (0)

// Both readers from the "-" after the year through the fraction of the seconds; they differ in
// how a number is read (`field(into, width)`) and a separator is taken (`separator(c)`).
template <class Field, class Separator>
std::expected<void, ParseError> month_through_fraction(std::string_view& s, Fields& f, Field field, Separator separator) {
  DADUR_STEP(separator('-'));
  DADUR_STEP(field(f.month, 2));
  DADUR_STEP(check_range(f.month, 1, 12));
  DADUR_STEP(separator('-'));
  DADUR_STEP(field(f.day, 2));
  DADUR_STEP(check_range(f.day, 1, 31));
  if (s.empty()) return Fail(ParseError::TooShort);
  if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return Fail(ParseError::Invalid);
  s.remove_prefix(1);
  DADUR_STEP(field(f.hour, 2));
  DADUR_STEP(check_range(f.hour, 0, 23));
  DADUR_STEP(separator(':'));
  DADUR_STEP(field(f.minute, 2));
  DADUR_STEP(check_range(f.minute, 0, 59));
  DADUR_STEP(separator(':'));
  DADUR_STEP(field(f.second, 2));
  DADUR_STEP(check_range(f.second, 0, 60));
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    auto n = nanosecond(s);
    if (!n) return Fail(n.error());
    f.nanos = *n;
  }
  return {};
}

std::expected<DateTime, ParseError> assemble(const Fields& f) {
  if (f.offset < -kMaxOffset || f.offset > kMaxOffset) return Fail(ParseError::OutOfRange);
  if (f.year < -kMaxYear || f.year > kMaxYear) return Fail(ParseError::OutOfRange);
  if (!is_valid_date(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)))
    return Fail(ParseError::OutOfRange);
  std::int64_t days = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  std::uint32_t nanos = f.nanos;
  std::int64_t second = f.second;
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  std::int64_t local = days * 86400 + f.hour * 3600 + f.minute * 60 + second;
  DateTime dt;
  dt.instant.unix_seconds = local - f.offset;
  dt.instant.nanos = nanos;
  dt.offset_seconds = f.offset;
  // The UTC instant must itself lie within the representable years.
  if (dt.instant.unix_seconds < days_from_civil(-kMaxYear, 1, 1) * 86400 ||
      dt.instant.unix_seconds >= days_from_civil(kMaxYear + 1, 1, 1) * 86400)
    return Fail(ParseError::OutOfRange);
  return dt;
}

// Appends `value` as exactly `width` decimal digits (leading zeros kept).
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void append_fraction(std::string& out, std::uint32_t nanos, Fraction fraction) {
  auto digits = [&](std::uint32_t value, int width) {
    out += '.';
    append_digits(out, value, width);
  };
  switch (fraction) {
    case Fraction::None:
      return;
    case Fraction::Millis:
      digits(nanos / 1'000'000, 3);
      return;
    case Fraction::Micros:
      digits(nanos / 1'000, 6);
      return;
    case Fraction::Nanos:
      digits(nanos, 9);
      return;
    case Fraction::Auto:
      if (nanos == 0) return;
      if (nanos % 1'000'000 == 0) {
        digits(nanos / 1'000'000, 3);
      } else if (nanos % 1'000 == 0) {
        digits(nanos / 1'000, 6);
      } else {
        digits(nanos, 9);
      }
      return;
  }
}

std::string format_civil(const Civil& c, Fraction fraction) {
  std::string out;
  out.reserve(40);
  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<std::uint64_t>(c.year), 4);
  } else {
    out = fmt::format("{:+05}", c.year);
  }
  const unsigned fields[] = {c.month, c.day, c.hour, c.minute, c.second};
  const char separators[] = {'-', '-', 'T', ':', ':'};
  for (int i = 0; i < 5; ++i) {
    out += separators[i];
    append_digits(out, fields[i] % 100, 2);
  }
  append_fraction(out, c.nanos, fraction);
  return out;
}

}  // namespace

std::string_view to_string(ParseError e) {
  switch (e) {
    case ParseError::OutOfRange: return "input is out of range";
    case ParseError::Impossible: return "no possible date and time matching input";
    case ParseError::NotEnough: return "input is not enough for unique date and time";
    case ParseError::Invalid: return "input contains invalid characters";
    case ParseError::TooShort: return "premature end of input";
    case ParseError::TooLong: return "trailing input";
    case ParseError::BadFormat: return "bad or unsupported format string";
  }
  return "bad or unsupported format string";
}

Instant Instant::from_sys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return Instant{secs, static_cast<std::uint32_t>(rem)};
}

Instant Instant::now() { return from_sys(std::chrono::system_clock::now()); }

std::chrono::sys_time<std::chrono::nanoseconds> Instant::to_sys() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(unix_seconds) +
                                                         std::chrono::nanoseconds(nanos));
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_valid_date(std::int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

Civil to_civil(const Instant& instant, std::int32_t offset_seconds) {
  std::int64_t local = instant.unix_seconds + offset_seconds;
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  // civil_from_days
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  c.nanos = instant.nanos;
  if (c.nanos >= 1'000'000'000) {
    c.nanos -= 1'000'000'000;
    c.second += 1;
  }
  return c;
}

std::expected<DateTime, ParseError> parse_strict(std::string_view s) {
  if (s.size() <= 18) return Fail(ParseError::TooShort);
  Fields f;
  // Every field has exactly its width in digits; separators stand alone.
  auto field = [&](std::int64_t& into, std::size_t width) -> std::expected<void, ParseError> {
    auto r = number(s, width, width);
    if (!r) return Fail(r.error());
    into = *r;
    return {};
  };
  DADUR_STEP(field(f.year, 4));
  DADUR_STEP(month_through_fraction(s, f, field, [&](char c) { return literal(s, c); }));
  auto off = offset(s, /*colon_or_space=*/false);
  if (!off) return Fail(off.error());
  if (*off < -kMaxOffset || *off > kMaxOffset) return Fail(ParseError::OutOfRange);
  f.offset = *off;
  if (!s.empty()) return Fail(ParseError::TooLong);
  return assemble(f);
}

std::expected<DateTime, ParseError> parse_relaxed(std::string_view s) {
  Fields f;
  // Whitespace may precede every field and separator; a field has one digit up to its width.
  auto field = [&](std::int64_t& into, std::size_t width) -> std::expected<void, ParseError> {
    trim_start(s);
    auto r = number(s, 1, width);
    if (!r) return Fail(r.error());
    into = *r;
    return {};
  };
  auto separator = [&](char c) -> std::expected<void, ParseError> {
    trim_start(s);
    return literal(s, c);
  };

  // Year: a sign and any number of digits, or one to four digits.
  trim_start(s);
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    bool negative = s.front() == '-';
    s.remove_prefix(1);
    auto r = number(s, 1, SIZE_MAX);
    if (!r) return Fail(r.error());
    f.year = negative ? -*r : *r;
    if (f.year < INT32_MIN || f.year > INT32_MAX) return Fail(ParseError::OutOfRange);
  } else {
    DADUR_STEP(field(f.year, 4));
  }
  DADUR_STEP(month_through_fraction(s, f, field, separator));
  trim_start(s);
  if (s.size() >= 3 && (s[0] == 'U' || s[0] == 'u') && (s[1] == 'T' || s[1] == 't') && (s[2] == 'C' || s[2] == 'c')) {
    s.remove_prefix(3);
    f.offset = 0;
  } else {
    auto off = offset(s, /*colon_or_space=*/true);
    if (!off) return Fail(off.error());
    f.offset = *off;
  }
  trim_start(s);
  if (!s.empty()) return Fail(ParseError::TooLong);
  return assemble(f);
}

#undef DADUR_STEP

std::string format(const Instant& instant, Fraction fraction, Zone zone) {
  std::string out = format_civil(to_civil(instant), fraction);
  out += zone == Zone::Z ? "Z" : "+00:00";
  return out;
}

std::string format_with_offset(const DateTime& dt, Fraction fraction, Zone zero_zone) {
  std::string out = format_civil(to_civil(dt.instant, dt.offset_seconds), fraction);
  if (dt.offset_seconds == 0 && zero_zone == Zone::Z) return out + "Z";
  std::int32_t off = dt.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  return out;
}

}  // namespace dadur_base::rfc3339
