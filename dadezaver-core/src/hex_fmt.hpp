// Hashes in log lines: each byte as two lower-case hex digits, no separator.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/src/bytes.hpp"
#include "base/src/hex.hpp"

namespace dadezaver_core::hex_fmt {

struct HexFmt {
  dadur_base::ByteView bytes;
  std::string to_string() const { return dadur_base::hex::encode(bytes); }
};

struct HexShort {
  dadur_base::ByteView bytes;
  std::string to_string() const { return dadur_base::hex::encode(bytes); }
};

}  // namespace dadezaver_core::hex_fmt

template <>
struct fmt::formatter<dadezaver_core::hex_fmt::HexFmt> : fmt::formatter<std::string> {
  auto format(const dadezaver_core::hex_fmt::HexFmt& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(h.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<dadezaver_core::hex_fmt::HexShort> : fmt::formatter<std::string> {
  auto format(const dadezaver_core::hex_fmt::HexShort& h, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(h.to_string(), ctx);
  }
};
