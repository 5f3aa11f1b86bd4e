// X25519 key agreement (RFC 7748) with ephemeral keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_crypto::x25519 {

inline constexpr std::size_t KEY_LEN = 32;

using PublicKey = std::array<std::uint8_t, KEY_LEN>;
// A secret key: 32 raw random bytes (clamping happens inside the X25519 function).
using SecretKey = dadur_base::SecretArray<KEY_LEN>;
using SharedSecret = dadur_base::SecretArray<KEY_LEN>;

// The refusal text of key generation when the random source failed its start-up check.
inline constexpr std::string_view REFUSAL_TEXT =
    "OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen";

struct EphemeralKeyPair {
  SecretKey secret_key;
  PublicKey public_key;
};

struct EphemeralAgreement {
  PublicKey public_key;  // our ephemeral public key, for the peer
  SharedSecret shared_secret;
};

// A fresh secret drawn from the operating system's source, and its public key X25519(secret, 9).
// Error: RngHealthCheckFailed REFUSAL_TEXT when the start-up check failed.
std::expected<EphemeralKeyPair, CryptoError> generate_ephemeral_keypair();

// Agreement of a fresh ephemeral secret with the peer's public key. The secret is wiped before
// returning; an all-zero shared secret (a peer key of small order) is returned as computed.
// Error: RngHealthCheckFailed REFUSAL_TEXT when the start-up check failed.
std::expected<EphemeralAgreement, CryptoError> ephemeral_dh(std::span<const std::uint8_t, KEY_LEN> peer_public_key);

// The X25519 function itself for a static secret: the public key X25519(secret, 9).
std::expected<PublicKey, CryptoError> public_key_from_secret(std::span<const std::uint8_t, KEY_LEN> secret_key);

// The X25519 function itself: X25519(secret, peer public key). An all-zero result (a peer key
// of small order) is returned as computed, not refused.
std::expected<SharedSecret, CryptoError> diffie_hellman(std::span<const std::uint8_t, KEY_LEN> secret_key,
                                                        std::span<const std::uint8_t, KEY_LEN> peer_public_key);

// True when the u-coordinate (its top bit ignored, as X25519 does) is one of the points of
// order dividing 8 on the curve or its twist, or a non-canonical form of one: X25519 of any
// secret with such a point is all zeros.
bool has_small_order(std::span<const std::uint8_t, KEY_LEN> public_key);

}  // namespace dadur_crypto::x25519
