// Compact JSON text: no whitespace, object members in the value's (sorted) order, strings with
// only the quotation mark, the backslash and the control characters below U+0020 escaped (as
// \b \t \n \f \r or \u00xx in lowercase hex); every other character, non-ASCII included, as
// its UTF-8 bytes. Numbers are written as their stored text.
//
// The helpers append to a caller's buffer, so record writers can build one text in one pass.
// A string that is not valid UTF-8 (possible only for values built in code) is written with
// each invalid byte replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/json/value.hpp"

namespace dadur_base::json {

std::string to_text(const Value& value);

// Choices of the compact writer beyond its fixed layout.
struct WriteOptions {
  // A number whose text is an integer (no fraction, no exponent) within the signed or unsigned
  // 64-bit range is written in plain decimal ("-0" as "0"); every other number keeps its text.
  bool plain_integers = false;
};

std::string to_text(const Value& value, const WriteOptions& options);
void write_value(std::string& out, const Value& value, const WriteOptions& options);

void write_value(std::string& out, const Value& value);
// An object alone, as write_value writes one (members in their sorted order).
void write_object(std::string& out, const Object& object);
// The same layout with another way of writing strings and keys (the canonical forms use it).
void write_value(std::string& out, const Value& value, void (*write_str)(std::string&, std::string_view));
// A JSON string literal, escaped as above.
void write_string(std::string& out, std::string_view text);
// The escape of one ASCII character: \" \\ \b \f \n \r \t, or \u00xx in lowercase hex.
void write_ascii_escape(std::string& out, unsigned char c);
// \uxxxx: one UTF-16 code unit in four lowercase hex digits.
void write_u_escape(std::string& out, unsigned unit);
void write_i64(std::string& out, std::int64_t n);
void write_u64(std::string& out, std::uint64_t n);
// The shortest round-trip text as Number::from_f64 writes it ("1.0", "0.5", "1e+16"); null for
// NaN and the infinities.
void write_f64(std::string& out, double d);

}  // namespace dadur_base::json
