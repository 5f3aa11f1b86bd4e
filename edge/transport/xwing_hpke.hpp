// Hybrid public-key encryption (RFC 9180, base mode) with the X-Wing KEM: ML-KEM-768 and X25519
// combined by SHA3-256, KDF HKDF-SHA256, AEAD AES-256-GCM. Used by the AV group layer to carry
// path secrets and Welcome secrets; interoperable with other HPKE implementations of the same
// suite (KEM 0x647a, KDF 0x0001, AEAD 0x0002).
//
// Also the small hash/MAC/AEAD helpers that the group layer shares (SHA-256, HMAC-SHA256, HKDF
// extract and expand, AES-256-GCM with associated data).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"
#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_edge::transport::hpke {

using dadur_base::ByteView;
using dadur_base::Bytes;
using dadur_crypto::CryptoError;

inline constexpr std::uint16_t KEM_ID = 0x647a;
inline constexpr std::uint16_t KDF_ID = 0x0001;
inline constexpr std::uint16_t AEAD_ID = 0x0002;
inline constexpr std::size_t SEED_LEN = 32;
inline constexpr std::size_t PUBLIC_KEY_LEN = 1184 + 32;  // ML-KEM-768 key, then X25519 key
inline constexpr std::size_t ENC_LEN = 1088 + 32;         // ML-KEM-768 ciphertext, then X25519 ephemeral key
inline constexpr std::size_t AEAD_KEY_LEN = 32;
inline constexpr std::size_t AEAD_NONCE_LEN = 12;

// An X-Wing decapsulation key in its expanded form (the ML-KEM-768 seed d||z and the X25519
// secret) with its public key. The secrets wipe themselves.
struct PrivateKey {
  dadur_base::SecretArray<64> mlkem_seed;
  dadur_base::SecretArray<32> x25519_secret;
  Bytes public_key;  // PUBLIC_KEY_LEN bytes
};

// The key pair of a 32-byte seed: SHAKE256(seed) gives 96 bytes, the ML-KEM-768 seed d||z
// followed by the X25519 secret.
std::expected<PrivateKey, CryptoError> derive_key_pair(std::span<const std::uint8_t, SEED_LEN> seed);
// The key pair of the two halves given separately.
std::expected<PrivateKey, CryptoError> key_pair_from_parts(ByteView mlkem_seed, ByteView x25519_secret);
// A fresh key pair from the operating system's random source; the seed is returned beside it.
struct GeneratedKey {
  dadur_base::SecretArray<SEED_LEN> seed;
  PrivateKey key;
};
std::expected<GeneratedKey, CryptoError> generate_key_pair();

struct Sealed {
  Bytes enc;         // ENC_LEN bytes
  Bytes ciphertext;  // plaintext length + 16
};

// Single-shot seal/open (sequence number 0). Errors: Hpke with the step that failed; a wrong
// key, tampered enc or ciphertext gives Hpke "open" with "AEAD open failed".
std::expected<Sealed, CryptoError> seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext);
std::expected<dadur_base::SecretBytes, CryptoError> open(const PrivateKey& key, ByteView enc, ByteView info,
                                                         ByteView aad, ByteView ciphertext);

// Shared helpers.
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
dadur_base::SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm);
std::expected<dadur_base::SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, std::size_t length);
std::expected<Bytes, CryptoError> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::expected<dadur_base::SecretBytes, CryptoError> aead_open(ByteView key, ByteView nonce, ByteView aad,
                                                              ByteView ciphertext);
// Constant-time comparison of two byte strings (lengths compared first, not in constant time).
bool equal_ct(ByteView a, ByteView b);

}  // namespace dadur_edge::transport::hpke
