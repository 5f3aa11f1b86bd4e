// Protocol sizes shared by the wire objects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dadezaver_core::constants {

inline constexpr std::size_t MTU = 500;
inline constexpr std::size_t HEADER1_LEN = 19;
inline constexpr std::size_t HEADER2_LEN = 35;
inline constexpr std::size_t PACKET_INLINE_CAPACITY = 464;
inline constexpr std::size_t HASH_LEN = 16;
inline constexpr std::size_t FULL_HASH_LEN = 32;
inline constexpr std::size_t NAME_HASH_LEN = 10;
inline constexpr std::size_t RATCHET_ID_LEN = 10;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t SIGNATURE_LEN = 64;
// Part size of a resource: the link MTU less this.
inline constexpr std::size_t RESOURCE_PART_OVERHEAD = 36;

}  // namespace dadezaver_core::constants
