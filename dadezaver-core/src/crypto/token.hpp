// The symmetric token: IV ‖ AES-256-CBC ciphertext ‖ HMAC-SHA256 tag, under a 64-byte key whose
// first half signs and second half encrypts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/src/bytes.hpp"

namespace dadezaver_core::crypto::token {

inline constexpr std::size_t TOKEN_KEY_LEN = 64;
inline constexpr std::size_t TOKEN_OVERHEAD_MIN = 64;

enum class TokenError : std::uint8_t { InvalidKeyLength, InvalidIvLength, BufferTooSmall };
std::string_view to_string(TokenError e);

// Token length for an n-byte plaintext: 64 + 16 × ⌊n/16⌋.
constexpr std::size_t token_len(std::size_t n) { return 64 + 16 * (n / 16); }

// The plaintext may already lie in `out` from byte 16 on; it is then encrypted in place.
std::expected<std::size_t, TokenError> encrypt_token(dadur_base::ByteView key, dadur_base::ByteView iv,
                                                     dadur_base::ByteView plaintext, std::span<std::uint8_t> out);

// The receiving side's steps, shared by the link, the identity and the destination, which map
// the failure classes to their own errors.
enum class TokenFailure : std::uint8_t { TooShort, Unauthenticated, DecryptionFailed };

// Checks the tag, then decrypts into `out` (at least t − 48 bytes); returns the plaintext length.
// `out` may be the token's own buffer from byte 16 on: the plaintext then replaces the ciphertext.
std::expected<std::size_t, TokenFailure> decrypt_token(dadur_base::ByteView key, dadur_base::ByteView token,
                                                       std::span<std::uint8_t> out);

}  // namespace dadezaver_core::crypto::token
