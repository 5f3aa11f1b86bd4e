// HKDF-SHA256 (RFC 5869).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_crypto::kdf {

// The largest output HKDF-SHA256 can produce: 255 blocks of 32 bytes.
inline constexpr std::size_t HKDF_SHA256_MAX_OUTPUT = 255 * 32;

// Extract with `salt` (empty means no salt, which RFC 5869 treats as 32 zero bytes), then expand
// with `info` into exactly `length` bytes (zero gives an empty result). The output is key
// material: callers wipe it when done.
// Error: KdfParameter "hkdf_sha256: invalid output length {} (at most 8160 bytes)" when length
// exceeds 8160; nothing is produced.
std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// The same, writing into `out` (its size is the output length).
std::expected<void, CryptoError> hkdf_sha256_into(ByteView ikm, ByteView salt, ByteView info,
                                                  std::span<std::uint8_t> out);

}  // namespace dadur_crypto::kdf
