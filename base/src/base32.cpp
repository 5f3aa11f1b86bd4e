#include "base/src/base32.hpp"

#include <fmt/format.h>

namespace dadur_base::base32 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Number of symbols that carry data for a final group of `bytes` bytes.
constexpr std::size_t kSymbolsForBytes[] = {0, 2, 4, 5, 7};

}  // namespace

std::string DecodeError::to_string() const { return fmt::format("invalid base32 input at offset {}", offset); }

std::string encode(ByteView data, Padding padding) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t n = std::min<std::size_t>(5, data.size() - i);
    std::uint64_t block = 0;
    for (std::size_t k = 0; k < 5; ++k) block = (block << 8) | (k < n ? data[i + k] : 0);
    std::size_t symbols = n == 5 ? 8 : kSymbolsForBytes[n];
    for (std::size_t k = 0; k < symbols; ++k) out.push_back(kAlphabet[(block >> (35 - 5 * k)) & 31]);
    if (padding == Padding::With)
      for (std::size_t k = symbols; k < 8; ++k) out.push_back('=');
    i += n;
  }
  return out;
}

std::expected<Bytes, DecodeError> decode(std::string_view text, Padding padding) {
  std::size_t data_len = text.size();
  if (padding == Padding::With) {
    if (text.size() % 8 != 0) return std::unexpected(DecodeError{text.size()});
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (text.size() - data_len > 6) return std::unexpected(DecodeError{data_len});
  }
  // The symbols of the last group must be a count that some number of bytes produces.
  std::size_t tail = data_len % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::unexpected(DecodeError{data_len});
  if (padding == Padding::With && data_len % 8 != 0 && text.size() - data_len != 8 - tail)
    return std::unexpected(DecodeError{data_len});

  Bytes out;
  out.reserve(data_len * 5 / 8);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = symbol_value(text[i]);
    if (v < 0) return std::unexpected(DecodeError{i});
    acc = (acc << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (std::uint64_t{1} << bits) - 1;
    }
  }
  if (acc != 0) return std::unexpected(DecodeError{data_len == 0 ? 0 : data_len - 1});
  return out;
}

}  // namespace dadur_base::base32
