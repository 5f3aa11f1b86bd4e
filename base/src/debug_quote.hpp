// The quoted "debug" form in which error messages show received text: enclosed in double
// quotes, with \" \\ \0 \t \r \n escaped and other non-printable characters written as
// \u{hex}. Invalid UTF-8 bytes are shown as \x{hex}.
#pragma once

#include <string>
#include <string_view>

namespace dadur_base {

std::string debug_quote(std::string_view text);

// A single character in single quotes ('a', '\n', '\'').
std::string debug_quote_char(char32_t c);

// Cuts `text` to at most `max_bytes` bytes; when that cut would split a UTF-8 character the
// whole text is returned (the rule several messages use for excerpts).
std::string_view prefix_on_char_boundary_or_whole(std::string_view text, std::size_t max_bytes);

// Largest prefix of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace dadur_base
