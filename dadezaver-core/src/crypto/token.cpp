#include "dadezaver-core/src/crypto/token.hpp"

#include <algorithm>

#include "dadezaver-core/src/crypto/aes_cbc.hpp"
#include "dadezaver-core/src/crypto/hmac_impl.hpp"

namespace dadezaver_core::crypto::token {

std::string_view to_string(TokenError e) {
  switch (e) {
    case TokenError::InvalidKeyLength: return "InvalidKeyLength";
    case TokenError::InvalidIvLength: return "InvalidIvLength";
    case TokenError::BufferTooSmall: return "BufferTooSmall";
  }
  return "BufferTooSmall";
}

std::expected<std::size_t, TokenError> encrypt_token(dadur_base::ByteView key, dadur_base::ByteView iv,
                                                     dadur_base::ByteView plaintext, std::span<std::uint8_t> out) {
  if (key.size() != TOKEN_KEY_LEN) return std::unexpected(TokenError::InvalidKeyLength);
  if (iv.size() != 16) return std::unexpected(TokenError::InvalidIvLength);
  if (out.size() < token_len(plaintext.size())) return std::unexpected(TokenError::BufferTooSmall);
  std::copy(iv.begin(), iv.end(), out.begin());
  auto m = aes_cbc::aes256_cbc_encrypt(key.subspan(32, 32), iv, plaintext, out.subspan(16));
  if (!m) return std::unexpected(TokenError::BufferTooSmall);
  auto tag = hmac_impl::hmac_sha256(key.first(32), dadur_base::ByteView(out.data(), 16 + *m));
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(16 + *m));
  return 48 + *m;
}

std::expected<std::size_t, TokenFailure> decrypt_token(dadur_base::ByteView key, dadur_base::ByteView token,
                                                       std::span<std::uint8_t> out) {
  const std::size_t t = token.size();
  if (t < 64 || key.size() != TOKEN_KEY_LEN) return std::unexpected(TokenFailure::TooShort);
  if (!hmac_impl::verify_hmac(key.first(32), token.first(t - 32), token.subspan(t - 32)))
    return std::unexpected(TokenFailure::Unauthenticated);
  auto n = aes_cbc::aes256_cbc_decrypt(key.subspan(32, 32), token.first(16), token.subspan(16, t - 48), out);
  if (!n) return std::unexpected(TokenFailure::DecryptionFailed);
  return *n;
}

}  // namespace dadezaver_core::crypto::token
