// HKDF-SHA256 (RFC 5869) and PBKDF2-HMAC-SHA256 (RFC 8018).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>

#include "base/src/bytes.hpp"
#include "base/src/secret_array.hpp"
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

// HKDF-SHA256 into a 32-byte key that wipes itself, with the input keying material and the salt
// each given as the concatenation of several parts (no lengths or separators between them), as
// the key schedules that bind several public values into one salt need.
std::expected<dadur_base::SecretArray<32>, CryptoError> hkdf_sha256_key32(std::initializer_list<ByteView> ikm_parts,
                                                                          std::initializer_list<ByteView> salt_parts,
                                                                          ByteView info);

// PBKDF2 over HMAC-SHA256 of `password` with `salt` and `iterations` rounds, filling `out` (its
// size is the output length). Error: KdfParameter "pbkdf2_hmac_sha256: derivation failed" (also
// for zero iterations or an empty output); `out` is wiped then.
std::expected<void, CryptoError> pbkdf2_hmac_sha256_into(ByteView password, ByteView salt, std::uint32_t iterations,
                                                         std::span<std::uint8_t> out);

}  // namespace dadur_crypto::kdf
