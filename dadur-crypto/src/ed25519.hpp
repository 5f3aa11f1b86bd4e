// Ed25519 (RFC 8032, pure: no pre-hash, no context): the classical half of a hybrid signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "dadur-crypto/src/hybrid.hpp"

struct evp_pkey_st;

namespace dadur_crypto {

namespace ed25519 {

inline constexpr std::size_t SEED_LEN = 32;
inline constexpr std::size_t PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t SIGNATURE_LEN = 64;

// True when the 32 bytes are a valid point encoding by RFC 8032 section 5.1.3: the y coordinate
// is below p = 2^255 - 19, x^2 = (y^2 - 1) / (d y^2 + 1) has a solution, and the sign bit is
// not set when that solution is x = 0. Points of small order decode.
bool point_decodes(std::span<const std::uint8_t, PUBLIC_KEY_LEN> encoding);

// True when the 32 bytes encode a point of small order (order dividing 8), canonically or not,
// whatever the sign bit. Such a key verifies forged signatures (with the identity as key,
// R = identity and S = 0 verify for every message), so places that accept keys refuse them.
bool has_small_order(std::span<const std::uint8_t, PUBLIC_KEY_LEN> encoding);

}  // namespace ed25519

// An Ed25519 signing key (the 32-byte secret seed and the scalar derived from it) with its
// public key. Immutable; copies share the key. Secret material is wiped when the last copy
// is released. Safe to use from several threads at once.
class Ed25519Signer final : public ClassicalSigner {
 public:
  // A key from a fresh 32-byte seed drawn with random::fill; its error is returned unchanged.
  static std::expected<Ed25519Signer, CryptoError> random();

  // The key pair derived from a 32-byte secret seed; any 32 bytes are a valid seed.
  // Error: InvalidPrivateKey "Ed25519 seed must be 32 bytes, got {}".
  static std::expected<Ed25519Signer, CryptoError> from_seed(ByteView seed);

  // The 32-byte public key. Does not fail.
  std::expected<Bytes, CryptoError> public_key() const override;
  const std::array<std::uint8_t, ed25519::PUBLIC_KEY_LEN>& public_key_bytes() const { return public_key_; }

  // The 64-byte RFC 8032 signature of `message`. Does not fail short of the process running out
  // of memory (SigningFailed).
  std::expected<Bytes, CryptoError> sign(ByteView message) const override;

 private:
  Ed25519Signer(std::shared_ptr<evp_pkey_st> key, const std::array<std::uint8_t, ed25519::PUBLIC_KEY_LEN>& pub)
      : key_(std::move(key)), public_key_(pub) {}

  std::shared_ptr<evp_pkey_st> key_;
  std::array<std::uint8_t, ed25519::PUBLIC_KEY_LEN> public_key_{};
};

// Ed25519 verification. Checks, in order:
//  1. key length 32, else InvalidPublicKey "Ed25519 public key must be 32 bytes, got {}";
//  2. key decodes to a curve point (ed25519::point_decodes), else InvalidPublicKey
//     "Ed25519 public key is not a valid curve point encoding";
//  3. signature length 64, else InvalidSignature "Ed25519 signature must be 64 bytes, got {}";
//  4. the RFC 8032 verification: true or false (a signature whose scalar half is out of range
//     is false; small-order keys are not refused on that ground).
class Ed25519Verifier final : public ClassicalVerifier {
 public:
  std::expected<bool, CryptoError> verify(ByteView public_key, ByteView message, ByteView signature) const override;
};

}  // namespace dadur_crypto
