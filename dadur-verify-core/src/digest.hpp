// SHA-256 helpers over the primitives' hasher, for the verification core's hashes (Merkle trees,
// commitments, content hashes, key identifiers) and the persistence layer's digests.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_verify_core {

using dadur_base::Bytes;
using dadur_base::ByteView;

// A 32-byte SHA-256 output.
using Hash32 = dadur_crypto::Sha256Digest;

inline Hash32 sha256(ByteView data) { return dadur_crypto::sha256(data); }
inline Hash32 sha256(std::string_view text) { return dadur_crypto::sha256(dadur_base::as_bytes(text)); }
// SHA-256 over the concatenation of the parts.
Hash32 sha256_concat(std::span<const ByteView> parts);
inline Hash32 sha256_concat(std::initializer_list<ByteView> parts) {
  return sha256_concat(std::span<const ByteView>(parts.begin(), parts.size()));
}

// Lowercase hexadecimal of a digest.
std::string hex32(const Hash32& digest);
// Lowercase hexadecimal of the SHA-256 of `data` (64 characters).
inline std::string sha256_hex(ByteView data) { return hex32(sha256(data)); }

}  // namespace dadur_verify_core
