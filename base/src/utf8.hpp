// Small UTF-8 helpers: decoding one character, appending one, validating a whole text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dadur_base::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the character starting at `pos`; nothing for an invalid or truncated sequence
// (overlong forms and surrogates included).
std::optional<Decoded> decode_one(std::string_view text, std::size_t pos);

void append(std::string& out, char32_t code_point);

// Offset of the first invalid byte, or nothing when the whole text is valid UTF-8.
std::optional<std::size_t> first_invalid(std::string_view text);

inline bool is_valid(std::string_view text) { return !first_invalid(text).has_value(); }

}  // namespace dadur_base::utf8
