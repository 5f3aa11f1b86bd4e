// SHA-256 and its truncations, as the protocol uses them for packet, identity, destination and
// resource hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/src/bytes.hpp"

namespace dadezaver_core::crypto::hashes {

inline constexpr std::size_t FULL_HASH_LEN = 32;
inline constexpr std::size_t TRUNCATED_HASH_LEN = 16;
inline constexpr std::size_t NAME_HASH_LEN = 10;

using FullHash = std::array<std::uint8_t, FULL_HASH_LEN>;
using TruncatedHash = std::array<std::uint8_t, TRUNCATED_HASH_LEN>;

FullHash sha256(dadur_base::ByteView data);
inline FullHash full_hash(dadur_base::ByteView data) { return sha256(data); }
TruncatedHash truncated_hash(dadur_base::ByteView data);

// SHA-256 of the concatenation of two byte strings.
FullHash sha256_concat(dadur_base::ByteView a, dadur_base::ByteView b);

}  // namespace dadezaver_core::crypto::hashes
