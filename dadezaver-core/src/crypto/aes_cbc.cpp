#include "dadezaver-core/src/crypto/aes_cbc.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace dadezaver_core::crypto::aes_cbc {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// Runs the raw block chain (no padding) over `len` bytes of `buf` in place.
bool cbc_in_place(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* buf, std::size_t len) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out_len = 0;
  if (EVP_CipherUpdate(ctx.get(), buf, &out_len, buf, static_cast<int>(len)) != 1) return false;
  int final_len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), buf + out_len, &final_len) != 1) return false;
  return static_cast<std::size_t>(out_len + final_len) == len;
}

}  // namespace

std::string_view to_string(CipherError e) {
  switch (e) {
    case CipherError::InvalidKeyLength: return "InvalidKeyLength";
    case CipherError::InvalidIvLength: return "InvalidIvLength";
    case CipherError::BufferTooSmall: return "BufferTooSmall";
    case CipherError::InvalidInput: return "InvalidInput";
  }
  return "InvalidInput";
}

std::expected<std::size_t, CipherError> aes256_cbc_encrypt(dadur_base::ByteView key, dadur_base::ByteView iv,
                                                           dadur_base::ByteView plaintext, std::span<std::uint8_t> out) {
  if (key.size() != 32) return std::unexpected(CipherError::InvalidKeyLength);
  if (iv.size() != 16) return std::unexpected(CipherError::InvalidIvLength);
  const std::size_t n = plaintext.size();
  const std::size_t padded = 16 * (n / 16) + 16;
  if (out.size() < padded) return std::unexpected(CipherError::BufferTooSmall);
  if (n > 0) std::memmove(out.data(), plaintext.data(), n);
  const auto p = static_cast<std::uint8_t>(padded - n);
  std::memset(out.data() + n, p, p);
  if (!cbc_in_place(true, key.data(), iv.data(), out.data(), padded)) {
    ERR_clear_error();
    return std::unexpected(CipherError::InvalidInput);
  }
  return padded;
}

std::expected<std::size_t, CipherError> aes256_cbc_decrypt(dadur_base::ByteView key, dadur_base::ByteView iv,
                                                           dadur_base::ByteView ciphertext, std::span<std::uint8_t> out) {
  if (key.size() != 32) return std::unexpected(CipherError::InvalidKeyLength);
  if (iv.size() != 16) return std::unexpected(CipherError::InvalidIvLength);
  const std::size_t n = ciphertext.size();
  if (n == 0 || n % 16 != 0) return std::unexpected(CipherError::InvalidInput);
  if (out.size() < n) return std::unexpected(CipherError::BufferTooSmall);
  std::memmove(out.data(), ciphertext.data(), n);
  if (!cbc_in_place(false, key.data(), iv.data(), out.data(), n)) {
    ERR_clear_error();
    return std::unexpected(CipherError::InvalidInput);
  }
  const std::uint8_t p = out[n - 1];
  if (p < 1 || p > 16) return std::unexpected(CipherError::InvalidInput);
  std::uint8_t diff = 0;
  for (std::size_t i = n - p; i < n; ++i) diff |= static_cast<std::uint8_t>(out[i] ^ p);
  if (diff != 0) return std::unexpected(CipherError::InvalidInput);
  return n - p;
}

}  // namespace dadezaver_core::crypto::aes_cbc
