// Small helpers shared by the protocol object tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/hex.hpp"

namespace dadezaver_core::testutil {

inline dadur_base::Bytes unhex(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\n') clean.push_back(c);
  auto r = dadur_base::hex::decode(clean);
  return r ? *r : dadur_base::Bytes{};
}

inline std::string hex(dadur_base::ByteView b) { return dadur_base::hex::encode(b); }

inline dadur_base::Bytes filled(std::size_t n, std::uint8_t v) { return dadur_base::Bytes(n, v); }

}  // namespace dadezaver_core::testutil
