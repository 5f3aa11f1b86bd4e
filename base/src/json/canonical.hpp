// The two canonical byte forms of a JSON value over which records are signed and hashed.
//
// canonical_rfc8785: RFC 8785 (JSON Canonicalization Scheme). No whitespace; object members
// sorted by their keys as UTF-16 code units; strings with only `"`, `\` and the characters
// below U+0020 escaped (\b \t \n \f \r, else \u00xx in lowercase hex), everything else as its
// UTF-8 bytes; each number's text read as the nearest binary64 value and written in the
// ECMAScript form (1.50 -> 1.5, 1E+5 -> 100000, -0 -> 0, 1e21 -> 1e+21, text that underflows
// -> 0). A number whose text overflows to infinity fails with the cause "invalid float value";
// no partial output is returned.
//
// canonical_python_dump: the bytes of Python's json.dumps(value, sort_keys=True,
// separators=(",", ":")) with its default ASCII-only output. No whitespace; members sorted by
// the UTF-8 bytes of their keys (code point order); strings pure ASCII: `"` `\` \b \t \n \f \r
// escaped, other characters below U+0020 and everything from U+007F up as \uxxxx in lowercase
// hex (above U+FFFF as a surrogate pair); numbers as their stored text, never converted.
// Never fails.
//
// A string built in code that is not valid UTF-8 is written with each invalid byte as U+FFFD.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"

namespace dadur_base::json {

std::expected<std::string, Error> canonical_rfc8785(const Value& value);

std::string canonical_python_dump(const Value& value);

// The Python-dump form appended to a caller's buffer, for producers that build larger texts.
void write_python_dump(std::string& out, const Value& value);
void write_python_dump_string(std::string& out, std::string_view text);

}  // namespace dadur_base::json
