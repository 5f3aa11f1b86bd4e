#include "base/src/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <system_error>

namespace dadur_base::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shortest round-trip decimal digits of |d| and the exponent `point` such that
// |d| = 0.DIGITS x 10^point.
struct Decimal {
  std::string digits;
  int point = 0;
};

Decimal shortest_decimal(double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d < 0 ? -d : d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  Decimal out;
  for (char c : s.substr(0, e))
    if (is_digit(c)) out.digits += c;
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  out.point = exp + 1;
  return out;
}

}  // namespace

bool is_number_text(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  return i == n;
}

F64Reading read_f64(std::string_view text) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  if (r.ec != std::errc::result_out_of_range) return {d, F64Status::Ok};

  // Out of range: decide between overflow and underflow from the decimal exponent of the
  // first significant digit.
  bool negative = !text.empty() && text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  std::int64_t int_digits = 0;   // digits before the point
  std::int64_t lead_zeros = 0;   // zeros after the point before the first significant digit
  bool seen_significant = false;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) {
      if (seen_significant || c != '0') {
        seen_significant = true;
        ++int_digits;
      }
    } else if (!seen_significant) {
      if (c == '0') ++lead_zeros;
      else seen_significant = true;
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool neg_exp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (neg_exp) exponent = -exponent;
  }
  // Decimal exponent of the first significant digit (value in [10^e, 10^(e+1))).
  std::int64_t e = int_digits > 0 ? int_digits - 1 + exponent : -(lead_zeros + 1) + exponent;
  if (e >= 0) return {negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity(),
                      F64Status::Overflow};
  return {negative ? -0.0 : 0.0, F64Status::Ok};
}

namespace {

// Where the layouts of the three number forms differ.
struct Layout {
  int fixed_low;      // fixed notation when fixed_low < point <= fixed_high
  int fixed_high;
  bool dot_zero;      // whole numbers in fixed notation end in ".0"
  bool signed_zero;   // -0 keeps its sign
  bool exp_plus;      // positive exponents carry "+"
  int exp_digits;     // exponents have at least this many digits
};

std::string format_decimal(double d, const Layout& l) {
  std::string out;
  if (d == 0) {
    if (l.signed_zero && std::signbit(d)) out += '-';
    out += l.dot_zero ? "0.0" : "0";
    return out;
  }
  if (d < 0) out += '-';
  Decimal dec = shortest_decimal(d);
  const int n = static_cast<int>(dec.digits.size());
  const int point = dec.point;
  if (point <= l.fixed_low || point > l.fixed_high) {
    out += dec.digits[0];
    if (n > 1) {
      out += '.';
      out += dec.digits.substr(1);
    }
    const int e = point - 1;
    out += 'e';
    if (e < 0) out += '-';
    else if (l.exp_plus) out += '+';
    std::string digits = std::to_string(std::abs(e));
    if (static_cast<int>(digits.size()) < l.exp_digits) out.append(static_cast<std::size_t>(l.exp_digits) - digits.size(), '0');
    out += digits;
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += dec.digits;
  } else if (point >= n) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    if (l.dot_zero) out += ".0";
  } else {
    out += dec.digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += dec.digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string format_f64_shortest(double d) { return format_decimal(d, {-5, 16, true, true, false, 1}); }

std::string format_f64_python(double d) { return format_decimal(d, {-4, 16, true, true, true, 2}); }

std::string format_f64_ecmascript(double d) { return format_decimal(d, {-6, 21, false, false, true, 1}); }

}  // namespace dadur_base::json
