// Logging helpers of the node engine's own files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "dadezaver-core/src/announce.hpp"

// Builds the message and fields only when the level is enabled for the target.
#define DZN_LOG(level, target, ...)                                                  \
  do {                                                                                \
    if (::dadur_base::log::enabled(::dadur_base::log::Level::level, target))          \
      ::dadur_base::log::write(::dadur_base::log::Level::level, target, __VA_ARGS__); \
  } while (0)

namespace dadezaver_core::node::detail {

template <std::size_t N>
inline std::string hx(const std::array<std::uint8_t, N>& a) {
  return dadur_base::hex::encode(dadur_base::ByteView(a.data(), N));
}
inline std::string hx(dadur_base::ByteView b) { return dadur_base::hex::encode(b); }

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t sat_mul1000(std::uint64_t a) { return a > UINT64_MAX / 1000 ? UINT64_MAX : a * 1000; }
inline std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The variant name of an announce error (its debug form).
std::string_view announce_error_name(announce::AnnounceError e);

}  // namespace dadezaver_core::node::detail
