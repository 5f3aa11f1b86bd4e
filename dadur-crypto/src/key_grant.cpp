#include "dadur-crypto/src/key_grant.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/src/result.hpp"
#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-crypto/src/kdf.hpp"
#include "dadur-crypto/src/ml_kem.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-crypto/src/x25519.hpp"

namespace dadur_crypto::key_grant {

using dadur_base::map_error;

namespace {

// Seals the DEK under a one-time wrap key with a fresh random nonce.
std::expected<std::pair<std::array<std::uint8_t, 12>, Bytes>, KeyGrantError> seal(const WrapKey& wrap_key, Key32 dek) {
  std::array<std::uint8_t, 12> nonce{};
  DADUR_TRY_VOID(map_error(random::fill(nonce), KeyGrantError::crypto));
  Bytes sealed = DADUR_TRY(map_error(aes_gcm::encrypt(wrap_key, nonce, dek), KeyGrantError::crypto));
  return std::pair{nonce, std::move(sealed)};
}

// Opens the sealed DEK: every failure of the open is TagMismatch, a wrong length DekLength.
std::expected<Dek, KeyGrantError> open(const WrapKey& wrap_key, const std::array<std::uint8_t, 12>& nonce,
                                       ByteView sealed) {
  auto opened = aes_gcm::decrypt(wrap_key, nonce, sealed);
  if (!opened) return std::unexpected(KeyGrantError::tag_mismatch());
  if (opened->size() != DEK_LEN) return std::unexpected(KeyGrantError::dek_length(opened->size()));
  return Dek(opened->span().first<DEK_LEN>());
}

}  // namespace

KeyGrantError KeyGrantError::crypto(CryptoError inner) {
  KeyGrantError e(Kind::Crypto);
  e.crypto_ = std::move(inner);
  return e;
}

KeyGrantError KeyGrantError::dek_length(std::size_t length) {
  KeyGrantError e(Kind::DekLength);
  e.length_ = length;
  return e;
}

KeyGrantError KeyGrantError::tag_mismatch() { return KeyGrantError(Kind::TagMismatch); }

std::string KeyGrantError::to_string() const {
  switch (kind_) {
    case Kind::Crypto:
      return "key_grant crypto: " + crypto_->to_string();
    case Kind::DekLength:
      return fmt::format("key_grant unwrap: expected 32-byte DEK, got {} bytes", length_);
    case Kind::TagMismatch:
      return "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
             "ephemeral_public_key)";
  }
  return {};
}

std::expected<WrapKey, CryptoError> derive_wrap_key(Key32 x25519_shared, Key32 ephemeral_public,
                                                    Key32 recipient_x25519_public) {
  return kdf::hkdf_sha256_key32({x25519_shared}, {ephemeral_public, recipient_x25519_public},
                                        dadur_base::as_bytes(INFO_V1));
}

std::expected<WrapKey, CryptoError> derive_wrap_key_v2(Key32 x25519_shared, Key32 mlkem_shared, Key32 ephemeral_public,
                                                       Key32 recipient_x25519_public, ByteView mlkem_ciphertext,
                                                       ByteView recipient_mlkem768_public) {
  return kdf::hkdf_sha256_key32(
      {x25519_shared, mlkem_shared},
      {ephemeral_public, recipient_x25519_public, mlkem_ciphertext, recipient_mlkem768_public},
      dadur_base::as_bytes(INFO_V2));
}

std::expected<KeyGrantWrap, KeyGrantError> wrap_dek_for_recipient(Key32 recipient_x25519_public, Key32 dek) {
  const auto dh = DADUR_TRY(map_error(x25519::ephemeral_dh(recipient_x25519_public), KeyGrantError::crypto));
  const WrapKey wrap_key = DADUR_TRY(map_error(
      derive_wrap_key(dh.shared_secret, dh.public_key, recipient_x25519_public), KeyGrantError::crypto));
  auto [nonce, sealed] = DADUR_TRY(seal(wrap_key, dek));
  return KeyGrantWrap{dh.public_key, nonce, std::move(sealed)};
}

std::expected<Dek, KeyGrantError> unwrap_dek(Key32 recipient_x25519_private, const KeyGrantWrap& grant) {
  const auto own_public =
      DADUR_TRY(map_error(x25519::public_key_from_secret(recipient_x25519_private), KeyGrantError::crypto));
  const auto shared = DADUR_TRY(map_error(
      x25519::diffie_hellman(recipient_x25519_private, grant.ephemeral_public_key), KeyGrantError::crypto));
  const WrapKey wrap_key = DADUR_TRY(
      map_error(derive_wrap_key(shared, grant.ephemeral_public_key, own_public), KeyGrantError::crypto));
  return open(wrap_key, grant.nonce, grant.ciphertext);
}

std::expected<KeyGrantWrapV2, KeyGrantError> wrap_dek_for_recipient_v2(Key32 recipient_x25519_public,
                                                                       ByteView recipient_mlkem768_public, Key32 dek) {
  const auto dh = DADUR_TRY(map_error(x25519::ephemeral_dh(recipient_x25519_public), KeyGrantError::crypto));
  auto kem = DADUR_TRY(map_error(ml_kem::encapsulate(recipient_mlkem768_public), KeyGrantError::crypto));
  const WrapKey wrap_key = DADUR_TRY(
      map_error(derive_wrap_key_v2(dh.shared_secret, kem.shared_secret, dh.public_key, recipient_x25519_public,
                                            kem.ciphertext, recipient_mlkem768_public),
                         KeyGrantError::crypto));
  auto [nonce, sealed] = DADUR_TRY(seal(wrap_key, dek));
  return KeyGrantWrapV2{dh.public_key, std::move(kem.ciphertext), nonce, std::move(sealed)};
}

std::expected<Dek, KeyGrantError> unwrap_dek_v2(Key32 recipient_x25519_private, ByteView recipient_mlkem768_private,
                                                ByteView recipient_mlkem768_public, const KeyGrantWrapV2& grant) {
  const auto own_public =
      DADUR_TRY(map_error(x25519::public_key_from_secret(recipient_x25519_private), KeyGrantError::crypto));
  const auto x_shared = DADUR_TRY(map_error(
      x25519::diffie_hellman(recipient_x25519_private, grant.ephemeral_x25519_public_key), KeyGrantError::crypto));
  const auto kem_shared = DADUR_TRY(map_error(
      ml_kem::decapsulate(recipient_mlkem768_private, grant.ml_kem_ciphertext), KeyGrantError::crypto));
  const WrapKey wrap_key =
      DADUR_TRY(map_error(derive_wrap_key_v2(x_shared, kem_shared, grant.ephemeral_x25519_public_key,
                                                      own_public, grant.ml_kem_ciphertext, recipient_mlkem768_public),
                                   KeyGrantError::crypto));
  return open(wrap_key, grant.nonce, grant.ciphertext);
}

}  // namespace dadur_crypto::key_grant
