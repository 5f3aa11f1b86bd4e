// Conversions between JSON number text and binary64 values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dadur_base::json {

// True when `text` is a JSON number: "-"?, "0" or a non-zero digit and digits, then optional
// "." and digits, then optional "e"/"E", optional sign, digits.
bool is_number_text(std::string_view text);

enum class F64Status { Ok, Overflow };
struct F64Reading {
  double value = 0;  // the nearest binary64 (ties to even); ±0 on underflow
  F64Status status = F64Status::Ok;
};
// Reads JSON number text as binary64. Overflow to infinity is reported, not returned as a
// value. Precondition: is_number_text(text).
F64Reading read_f64(std::string_view text);

// The shortest text that reads back to `d`, laid out with a decimal point unless the decimal
// exponent is 16 or more or below -5: "1.0", "0.5", "100.0", "1e16", "1.5e-7", "-0.0". This is
// how "floating point `{}`" messages show a number. Precondition: d is finite.
std::string format_f64_shortest(double d);

// The shortest text that reads back to `d` in the layout of Python's float repr, which is how
// Python's json module writes floats: a decimal point unless the decimal exponent is 16 or more
// or below -4, the exponent with a sign and two digits at least: "1.0", "0.0001", "1e-05",
// "1e+16", "1.5e-07", "-0.0". Numbers built from doubles use it, so that a Python reader that
// loads and dumps them again writes the same text. Precondition: d is finite.
std::string format_f64_python(double d);

// The ECMAScript Number-to-String form (RFC 8785 section 3.2.2.3): "1", "1.5", "100000",
// "1e+21", "1e-7", "0" for both zeros. Precondition: d is finite.
std::string format_f64_ecmascript(double d);

}  // namespace dadur_base::json
