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

std::string format_f64_shortest(double d) {
  std::string out;
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += "0.0";
    return out;
  }
  Decimal dec = shortest_decimal(d);
  const int n = static_cast<int>(dec.digits.size());
  const int kk = dec.point;
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += dec.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += dec.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += dec.digits;
  } else {
    out += dec.digits[0];
    if (n > 1) {
      out += '.';
      out += dec.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string format_f64_python(double d) {
  std::string out;
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += "0.0";
    return out;
  }
  Decimal dec = shortest_decimal(d);
  const int n = static_cast<int>(dec.digits.size());
  const int point = dec.point;
  if (point <= -4 || point > 16) {
    out += dec.digits[0];
    if (n > 1) {
      out += '.';
      out += dec.digits.substr(1);
    }
    int e = point - 1;
    out += e < 0 ? "e-" : "e+";
    if (std::abs(e) < 10) out += '0';
    out += std::to_string(std::abs(e));
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += dec.digits;
  } else if (point >= n) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += dec.digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += dec.digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string format_f64_ecmascript(double d) {
  if (d == 0) return "0";
  std::string out;
  if (d < 0) out += '-';
  Decimal dec = shortest_decimal(d);
  const int k = static_cast<int>(dec.digits.size());
  const int n = dec.point;
  if (k <= n && n <= 21) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (n > 0 && n <= 21) {
    out += dec.digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += dec.digits.substr(static_cast<std::size_t>(n));
  } else if (n > -6 && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += dec.digits;
  } else {
    out += dec.digits[0];
    if (k > 1) {
      out += '.';
      out += dec.digits.substr(1);
    }
    int e = n - 1;
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

}  // namespace dadur_base::json
