// Base64 (RFC 4648): standard and URL-safe alphabets, padded and unpadded.
//
// Decoding is strict: no whitespace, the padding exactly as the variant requires, and the
// unused low bits of the last symbol must be zero. Failures carry the decoder's own texts
// ("Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid last symbol {},
// offset {}.", "Invalid padding"), which several error messages quote verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"

namespace dadur_base::base64 {

enum class Variant {
  Standard,       // "+/" with "=" padding required on decode
  StandardNoPad,  // "+/" without padding; padding refused on decode
  UrlSafe,        // "-_" with "=" padding
  UrlSafeNoPad,   // "-_" without padding
};

struct DecodeError {
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  std::size_t offset = 0;  // byte offset (InvalidByte, InvalidLastSymbol) or length (InvalidLength)
  std::uint8_t byte = 0;   // the offending byte (InvalidByte, InvalidLastSymbol)

  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

std::string encode(ByteView data, Variant variant = Variant::Standard);
inline std::string encode(std::string_view data, Variant variant = Variant::Standard) {
  return encode(as_bytes(data), variant);
}

std::expected<Bytes, DecodeError> decode(std::string_view text, Variant variant = Variant::Standard);

// Length of the encoded text for `n` input bytes.
std::size_t encoded_len(std::size_t n, bool padded);

}  // namespace dadur_base::base64
