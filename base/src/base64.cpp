#include "base/src/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace dadur_base::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

bool is_url_safe(Variant v) { return v == Variant::UrlSafe || v == Variant::UrlSafeNoPad; }
bool is_padded(Variant v) { return v == Variant::Standard || v == Variant::UrlSafe; }

DecodeError invalid_byte(std::size_t offset, std::uint8_t b) { return {DecodeError::Kind::InvalidByte, offset, b}; }

// Decodes the final group of at most four symbols, checking padding and trailing bits.
std::expected<void, DecodeError> decode_suffix(std::string_view in, std::size_t start, const Table& table,
                                               bool padded, Bytes& out) {
  std::size_t morsels_in_leftover = 0;
  std::size_t padding_count = 0;
  std::size_t first_padding_offset = 0;
  std::uint8_t last_symbol = 0;
  std::array<std::uint8_t, 4> morsels{};

  for (std::size_t i = 0; start + i < in.size(); ++i) {
    auto b = static_cast<std::uint8_t>(in[start + i]);
    if (b == kPad) {
      // Padding after zero or one symbols of the group can never be right.
      if (i < 2) return std::unexpected(invalid_byte(start + i, b));
      if (padding_count == 0) first_padding_offset = i;
      ++padding_count;
      continue;
    }
    // A symbol after padding: report the first padding byte.
    if (padding_count > 0) return std::unexpected(invalid_byte(start + first_padding_offset, kPad));
    last_symbol = b;
    auto morsel = table[b];
    if (morsel == kInvalid) return std::unexpected(invalid_byte(start + i, b));
    morsels[morsels_in_leftover++] = morsel;
  }

  if (!in.empty() && morsels_in_leftover < 2)
    return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, start + morsels_in_leftover, 0});

  if (padded) {
    if ((padding_count + morsels_in_leftover) % 4 != 0)
      return std::unexpected(DecodeError{DecodeError::Kind::InvalidPadding});
  } else if (padding_count > 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::InvalidPadding});
  }

  std::size_t bytes_to_append = morsels_in_leftover * 6 / 8;
  std::uint32_t num = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                      (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  std::uint32_t mask = bytes_to_append >= 4 ? 0 : (~std::uint32_t{0} >> (bytes_to_append * 8));
  if ((num & mask) != 0)
    return std::unexpected(
        DecodeError{DecodeError::Kind::InvalidLastSymbol, start + morsels_in_leftover - 1, last_symbol});

  for (std::size_t i = 0; i < bytes_to_append; ++i) out.push_back(static_cast<std::uint8_t>(num >> (24 - 8 * i)));
  return {};
}

}  // namespace

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

std::size_t encoded_len(std::size_t n, bool padded) {
  if (padded) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

std::string encode(ByteView data, Variant variant) {
  const std::string_view alphabet = is_url_safe(variant) ? kUrlSafe : kStandard;
  const bool padded = is_padded(variant);
  std::string out;
  out.reserve(encoded_len(data.size(), padded));
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (padded) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (padded) out.push_back('=');
  }
  return out;
}

std::expected<Bytes, DecodeError> decode(std::string_view in, Variant variant) {
  const Table& table = is_url_safe(variant) ? kUrlSafeTable : kStandardTable;
  const std::size_t rem = in.size() % 4;

  // A single stray symbol at the end (a newline, say) is reported where it stands.
  if (rem == 1) {
    auto last = static_cast<std::uint8_t>(in.back());
    if (last != kPad && table[last] == kInvalid) return std::unexpected(invalid_byte(in.size() - 1, last));
  }

  // Every complete group but the last; the last group may carry padding.
  std::size_t body = in.size() - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  Bytes out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      auto b = static_cast<std::uint8_t>(in[i + k]);
      auto m = table[b];
      if (m == kInvalid) return std::unexpected(invalid_byte(i + k, b));
      v = (v << 6) | m;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  auto tail = decode_suffix(in, body, table, is_padded(variant), out);
  if (!tail) return std::unexpected(tail.error());
  return out;
}

}  // namespace dadur_base::base64
