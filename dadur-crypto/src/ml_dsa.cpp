#include "dadur-crypto/src/ml_dsa.hpp"

#include <fmt/format.h>

#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/pqclean_rng.hpp"
#include "dadur-crypto/src/random.hpp"

extern "C" {
#include "crypto_sign/ml-dsa-65/clean/api.h"
}

namespace dadur_crypto {

static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES == ml_dsa::PUBLIC_KEY_LEN);
static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES == ml_dsa::SIGNATURE_LEN);
static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES == ml_dsa::EXPANDED_SECRET_KEY_LEN);

namespace ml_dsa {

bool hint_encoding_valid(std::span<const std::uint8_t, SIGNATURE_LEN> signature) {
  constexpr std::size_t omega = 55, rows = 6;
  const auto hint = signature.last<omega + rows>();
  std::size_t index = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t end = hint[omega + row];
    if (end < index || end > omega) return false;
    for (std::size_t j = index + 1; j < end; ++j) {
      if (hint[j] <= hint[j - 1]) return false;
    }
    index = end;
  }
  for (std::size_t j = index; j < omega; ++j) {
    if (hint[j] != 0) return false;
  }
  return true;
}

}  // namespace ml_dsa

std::expected<MlDsa65Signer, CryptoError> MlDsa65Signer::random() {
  dadur_base::SecretArray<ml_dsa::SEED_LEN> seed;
  auto filled = dadur_crypto::random::fill(seed.span());
  if (!filled) return std::unexpected(std::move(filled).error());
  return from_seed(seed);
}

std::expected<MlDsa65Signer, CryptoError> MlDsa65Signer::from_seed(ByteView seed) {
  if (seed.size() != ml_dsa::SEED_LEN)
    return std::unexpected(
        CryptoError::invalid_private_key(fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", seed.size())));
  MlDsa65Signer signer;
  signer.secret_key_ = dadur_base::SecretBytes(ml_dsa::EXPANDED_SECRET_KEY_LEN);
  signer.public_key_.resize(ml_dsa::PUBLIC_KEY_LEN);
  // Key generation draws its 32-byte seed in a single call.
  auto script = detail::ScriptedPqRandomness::feed(seed);
  const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(signer.public_key_.data(), signer.secret_key_.data());
  if (!script.end() || rc != 0)
    return std::unexpected(CryptoError::key_generation_failed("ML-DSA-65 key generation did not take its seed"));
  return signer;
}

std::expected<Bytes, CryptoError> MlDsa65Signer::public_key() const { return public_key_; }

std::expected<Bytes, CryptoError> MlDsa65Signer::sign(ByteView message) const {
  Bytes signature(ml_dsa::SIGNATURE_LEN);
  std::size_t len = 0;
  auto script = detail::ScriptedPqRandomness::zeros();
  const int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(signature.data(), &len, message.data(), message.size(),
                                                             secret_key_.data());
  script.end();
  if (rc != 0 || len != ml_dsa::SIGNATURE_LEN)
    return std::unexpected(CryptoError::signing_failed("ML-DSA-65 signing failed"));
  return signature;
}

std::expected<bool, CryptoError> MlDsa65Verifier::verify(ByteView public_key, ByteView message,
                                                         ByteView signature) const {
  if (public_key.size() != ml_dsa::PUBLIC_KEY_LEN)
    return std::unexpected(CryptoError::invalid_public_key("ML-DSA-65: could not convert slice to array"));
  if (signature.size() != ml_dsa::SIGNATURE_LEN)
    return std::unexpected(CryptoError::invalid_signature(
        fmt::format("ML-DSA-65: signature must be 3309 bytes, got {}", signature.size())));
  if (!ml_dsa::hint_encoding_valid(signature.first<ml_dsa::SIGNATURE_LEN>()))
    return std::unexpected(CryptoError::invalid_signature("ML-DSA-65: malformed hint encoding"));
  return PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(signature.data(), signature.size(), message.data(), message.size(),
                                                  public_key.data()) == 0;
}

}  // namespace dadur_crypto
