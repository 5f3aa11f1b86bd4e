// Base32 (RFC 4648 section 6, alphabet A-Z 2-7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"

namespace dadur_base::base32 {

enum class Padding { With, Without };

std::string encode(ByteView data, Padding padding = Padding::With);

struct DecodeError {
  std::size_t offset;  // position of the first offending character, or the length when it is wrong
  std::string to_string() const;
};

// Strict decoding: upper-case alphabet only; with Padding::With the text is a whole number of
// 8-character groups padded with "="; with Padding::Without no "=" may appear. Unused trailing
// bits must be zero.
std::expected<Bytes, DecodeError> decode(std::string_view text, Padding padding = Padding::With);

}  // namespace dadur_base::base32
