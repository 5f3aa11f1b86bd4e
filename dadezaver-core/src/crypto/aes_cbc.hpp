// AES-256 in CBC mode with PKCS#7 padding, working inside caller-supplied buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/src/bytes.hpp"

namespace dadezaver_core::crypto::aes_cbc {

enum class CipherError : std::uint8_t { InvalidKeyLength, InvalidIvLength, BufferTooSmall, InvalidInput };
std::string_view to_string(CipherError e);

// Pads the plaintext and encrypts it into `out`; returns the padded length
// (16 × ⌊n/16⌋ + 16). Bytes of `out` beyond that length are untouched.
std::expected<std::size_t, CipherError> aes256_cbc_encrypt(dadur_base::ByteView key, dadur_base::ByteView iv,
                                                           dadur_base::ByteView plaintext, std::span<std::uint8_t> out);

// Decrypts into `out` (at least as long as the ciphertext) and strips the padding; returns the
// plaintext length. On a padding failure the buffer's contents are undefined.
std::expected<std::size_t, CipherError> aes256_cbc_decrypt(dadur_base::ByteView key, dadur_base::ByteView iv,
                                                           dadur_base::ByteView ciphertext, std::span<std::uint8_t> out);

}  // namespace dadezaver_core::crypto::aes_cbc
