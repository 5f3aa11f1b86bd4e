#include "base/src/hex.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"

namespace dadur_base::hex {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

int digit_value(char c, Case accepted) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted == Case::Any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return fmt::format("Invalid character {} at position {}",
                         debug_quote_char(static_cast<char32_t>(static_cast<unsigned char>(character))), index);
    case Kind::OddLength:
      return "Odd number of digits";
    case Kind::InvalidLength:
      return "Invalid string length";
  }
  return "Invalid string length";
}

std::string encode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::expected<void, DecodeError> decode_into(std::string_view text, std::span<std::uint8_t> out, Case accepted) {
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{DecodeError::Kind::OddLength});
  if (text.size() / 2 != out.size()) return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength});
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i], accepted);
    if (hi < 0) return std::unexpected(DecodeError{DecodeError::Kind::InvalidCharacter, text[2 * i], 2 * i});
    int lo = digit_value(text[2 * i + 1], accepted);
    if (lo < 0)
      return std::unexpected(DecodeError{DecodeError::Kind::InvalidCharacter, text[2 * i + 1], 2 * i + 1});
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

std::expected<Bytes, DecodeError> decode(std::string_view text, Case accepted) {
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{DecodeError::Kind::OddLength});
  Bytes out(text.size() / 2);
  auto r = decode_into(text, out, accepted);
  if (!r) return std::unexpected(r.error());
  return out;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (digit_value(c, Case::LowerOnly) < 0) return false;
  return true;
}

}  // namespace dadur_base::hex
