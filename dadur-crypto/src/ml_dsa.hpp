// ML-DSA-65 (FIPS 204, pure, empty context): the post-quantum half of a hybrid signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/src/secret.hpp"
#include "dadur-crypto/src/hybrid.hpp"

namespace dadur_crypto {

namespace ml_dsa {

inline constexpr std::size_t SEED_LEN = 32;
inline constexpr std::size_t PUBLIC_KEY_LEN = 1952;
inline constexpr std::size_t SIGNATURE_LEN = 3309;
inline constexpr std::size_t EXPANDED_SECRET_KEY_LEN = 4032;

// True when the hint part of a 3309-byte signature is well formed (FIPS 204 HintBitUnpack:
// per-row end indices non-decreasing and at most 55, indices strictly increasing within a row,
// unused index bytes zero).
bool hint_encoding_valid(std::span<const std::uint8_t, SIGNATURE_LEN> signature);

}  // namespace ml_dsa

// An ML-DSA-65 signing key in expanded form with its verifying key, derived from a 32-byte seed.
// Immutable after construction; safe to use from several threads at once. The expanded secret
// key is wiped when the signer is released.
class MlDsa65Signer final : public PqcSigner {
 public:
  // A key from a fresh 32-byte seed drawn with random::fill; its error is returned unchanged.
  static std::expected<MlDsa65Signer, CryptoError> random();

  // FIPS 204 ML-DSA.KeyGen_internal with `seed` as its 32-byte random input: the same seed always
  // gives the same keys (interoperable with other FIPS 204 implementations' seed form). Any 32
  // bytes are a valid seed. Error: InvalidPrivateKey "ML-DSA-65 seed must be 32 bytes, got {}".
  static std::expected<MlDsa65Signer, CryptoError> from_seed(ByteView seed);

  // The 1952-byte encoded verifying key. Does not fail.
  std::expected<Bytes, CryptoError> public_key() const override;
  const Bytes& public_key_bytes() const { return public_key_; }

  // The 3309-byte signature: ML-DSA.Sign in its deterministic variant (per-signature randomness
  // all zeros) with an empty context, so signing a message twice gives the same bytes.
  std::expected<Bytes, CryptoError> sign(ByteView message) const override;

 private:
  MlDsa65Signer() = default;

  dadur_base::SecretBytes secret_key_;
  Bytes public_key_;
};

// ML-DSA-65 verification with an empty context. Checks, in order:
//  1. key length 1952, else InvalidPublicKey "ML-DSA-65: could not convert slice to array";
//  2. signature length 3309, else InvalidSignature "ML-DSA-65: signature must be 3309 bytes, got {}";
//  3. hint encoding, else InvalidSignature "ML-DSA-65: malformed hint encoding";
//  4. ML-DSA.Verify: true or false.
class MlDsa65Verifier final : public PqcVerifier {
 public:
  std::expected<bool, CryptoError> verify(ByteView public_key, ByteView message, ByteView signature) const override;
};

}  // namespace dadur_crypto
