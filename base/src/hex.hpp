// Hexadecimal: lower case out; strict in (an even number of hex digits, nothing else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"

namespace dadur_base::hex {

std::string encode(ByteView data);
inline std::string encode(std::string_view data) { return encode(as_bytes(data)); }

struct DecodeError {
  enum class Kind { InvalidCharacter, OddLength, InvalidLength };
  Kind kind;
  char character = 0;     // InvalidCharacter: the offending byte
  std::size_t index = 0;  // InvalidCharacter: its position

  // "Invalid character 'g' at position 3", "Odd number of digits", "Invalid string length".
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

enum class Case { Any, LowerOnly };

std::expected<Bytes, DecodeError> decode(std::string_view text, Case accepted = Case::Any);

// Decodes into a buffer of exactly `out.size()` bytes (InvalidLength when the text's length differs).
std::expected<void, DecodeError> decode_into(std::string_view text, std::span<std::uint8_t> out,
                                             Case accepted = Case::Any);

bool is_lower_hex(std::string_view text);

}  // namespace dadur_base::hex
