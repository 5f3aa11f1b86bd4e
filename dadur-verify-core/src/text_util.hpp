// Small text helpers shared by the verification core's parsers (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dadur_verify_core::detail {

// Unicode White_Space (the characters a trim or a white-space removal drops).
bool is_unicode_whitespace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// An unsigned decimal: an optional leading "+", then one or more ASCII digits and nothing else,
// within 64 bits; nothing otherwise (a "-" sign included).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace dadur_verify_core::detail
