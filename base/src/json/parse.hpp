// The strict JSON text parser: RFC 8259 text into a Value.
//
// - Exactly one value, optionally surrounded by whitespace (space, tab, line feed, carriage
//   return); anything else after it fails with "trailing characters".
// - Arrays and objects nest at most `max_depth - 1` deep: with the default of 128, 127 levels
//   read and the 128th fails with "recursion limit exceeded".
// - Strings must be valid UTF-8; \u escapes must pair surrogates ("lone leading surrogate in
//   hex escape", "unexpected end of hex escape").
// - Numbers keep their text; any JSON number is accepted, whatever its magnitude.
// - A key repeated in an object keeps its last value.
// Failures carry the reader's fixed texts and the line and column where reading stopped (see
// error.hpp), e.g. "EOF while parsing a value at line 1 column 0" for empty input.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/error.hpp"
#include "base/src/json/value.hpp"

namespace dadur_base::json {

inline constexpr std::size_t DEFAULT_MAX_DEPTH = 128;

struct ParseOptions {
  // The nesting level at which reading fails; 0 disables the limit (never for outside input).
  std::size_t max_depth = DEFAULT_MAX_DEPTH;
};

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// A parsed document together with the exact text of one top-level member's value (from its
// first to its last byte, surrounding whitespace excluded), for values whose bytes are hashed
// or forwarded as received. The raw text is absent when the document is not an object or has
// no such member; of a repeated member the last one counts, as in the value.
struct ParsedWithRaw {
  Value value;
  std::optional<std::string> raw;
};
std::expected<ParsedWithRaw, Error> parse_keeping_raw(std::string_view text, std::string_view member,
                                                      const ParseOptions& options = {});

// Checks that `text` is one well-formed JSON value (same rules as parse) without building it.
std::expected<void, Error> validate(std::string_view text, const ParseOptions& options = {});

}  // namespace dadur_base::json
