// AES-256-GCM with a 12-byte nonce, no associated data and the 16-byte tag appended to the
// ciphertext. Callers choose nonces (random::fill or a derivation) and never reuse one under a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_crypto::aes_gcm {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;

using Key = std::span<const std::uint8_t, KEY_LEN>;
using Nonce = std::span<const std::uint8_t, NONCE_LEN>;

// The ciphertext (as long as the plaintext) followed by the tag: plaintext length + 16 bytes.
// Errors: AesGcm "encrypt" with "AES-256-GCM key initialization failed" or "AES-256-GCM seal failed".
std::expected<Bytes, CryptoError> encrypt(Key key, Nonce nonce, ByteView plaintext);

// Opens ciphertext-with-tag; returns the plaintext (input length - 16 bytes) in a buffer that
// wipes itself, since what was sealed is usually key material. Input shorter
// than a tag and a tag mismatch give the same error: AesGcm "decrypt" with
// "AES-256-GCM open failed (tag mismatch or malformed ciphertext)"; a set-up failure gives
// AesGcm "decrypt" with "AES-256-GCM key initialization failed". Nothing is returned on failure.
std::expected<dadur_base::SecretBytes, CryptoError> decrypt(Key key, Nonce nonce, ByteView sealed);

}  // namespace dadur_crypto::aes_gcm
