// The 4-byte map hash by which parts are requested.
#pragma once

#include <array>
#include <cstdint>

#include "base/src/bytes.hpp"

namespace dadezaver_core::resource::hashmap {

using MapHash = std::array<std::uint8_t, 4>;

inline constexpr std::size_t MAPHASH_LEN = 4;
inline constexpr std::size_t HASHMAP_SEGMENT_LEN = 74;

// The first 4 bytes of SHA-256(part ‖ random_hash).
MapHash map_hash(dadur_base::ByteView part, const std::array<std::uint8_t, 4>& random_hash);

}  // namespace dadezaver_core::resource::hashmap
