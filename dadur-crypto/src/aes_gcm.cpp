#include "dadur-crypto/src/aes_gcm.hpp"

#include <climits>

#include "dadur-crypto/src/openssl_util.hpp"

namespace dadur_crypto::aes_gcm {
namespace {

constexpr std::string_view INIT_FAILED = "AES-256-GCM key initialization failed";
constexpr std::string_view SEAL_FAILED = "AES-256-GCM seal failed";
constexpr std::string_view OPEN_FAILED = "AES-256-GCM open failed (tag mismatch or malformed ciphertext)";

CryptoError failure(std::string_view operation, std::string_view reason) {
  detail::clear_openssl_errors();
  return CryptoError::aes_gcm(operation, std::string(reason));
}

// OpenSSL takes lengths as int; longer inputs go through in pieces.
bool update_in_pieces(EVP_CIPHER_CTX* ctx, bool encrypting, std::uint8_t* out, ByteView in) {
  constexpr std::size_t piece = 1u << 30;
  for (std::size_t done = 0; done < in.size();) {
    const int n = static_cast<int>(std::min(piece, in.size() - done));
    int written = 0;
    const int ok = encrypting ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, n)
                              : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, n);
    if (ok != 1 || written != n) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<Bytes, CryptoError> encrypt(Key key, Nonce nonce, ByteView plaintext) {
  constexpr std::string_view op = "encrypt";
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(failure(op, INIT_FAILED));
  Bytes out(plaintext.size() + TAG_LEN);
  int final_len = 0;
  if (!update_in_pieces(ctx.get(), true, out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN, out.data() + plaintext.size()) != 1)
    return std::unexpected(failure(op, SEAL_FAILED));
  return out;
}

std::expected<dadur_base::SecretBytes, CryptoError> decrypt(Key key, Nonce nonce, ByteView sealed) {
  constexpr std::string_view op = "decrypt";
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(failure(op, INIT_FAILED));
  if (sealed.size() < TAG_LEN) return std::unexpected(failure(op, OPEN_FAILED));
  const ByteView ciphertext = sealed.first(sealed.size() - TAG_LEN);
  std::uint8_t tag[TAG_LEN];
  std::copy(sealed.end() - TAG_LEN, sealed.end(), tag);
  // Whatever was opened before a tag mismatch is wiped with the buffer.
  dadur_base::SecretBytes out(ciphertext.size());
  int final_len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag) != 1 ||
      !update_in_pieces(ctx.get(), false, out.data(), ciphertext) ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &final_len) != 1 || final_len != 0)
    return std::unexpected(failure(op, OPEN_FAILED));
  return out;
}

}  // namespace dadur_crypto::aes_gcm
