// A node's or destination's long-term keys: X25519 for key agreement, Ed25519 for signatures,
// named by the 16-byte hash of the two public keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/secret_array.hpp"
#include "dadezaver-core/src/traits.hpp"
#include "dadur-crypto/src/ed25519.hpp"

namespace dadezaver_core::identity {

using Key32 = std::array<std::uint8_t, 32>;
using Hash16 = std::array<std::uint8_t, 16>;
using Signature = std::array<std::uint8_t, 64>;
using RatchetId = std::array<std::uint8_t, 10>;

enum class IdentityError : std::uint8_t {
  InvalidKeyLength,
  InvalidSignature,
  DecryptionFailed,
  NoPrivateKey,
  EncryptionFailed,
};
std::string_view to_string(IdentityError e);

// An Ed25519 private key kept as its seed; both wipe themselves when released.
class Ed25519SigningKey {
 public:
  static std::expected<Ed25519SigningKey, IdentityError> from_seed(std::span<const std::uint8_t, 32> seed);
  const dadur_base::SecretArray<32>& seed() const { return seed_; }
  const Key32& public_key() const { return signer_.public_key_bytes(); }
  // Signing with a present key cannot fail short of memory exhaustion, reported as nothing.
  std::optional<Signature> sign(dadur_base::ByteView message) const;

 private:
  Ed25519SigningKey(const dadur_base::SecretArray<32>& seed, dadur_crypto::Ed25519Signer signer)
      : seed_(seed), signer_(std::move(signer)) {}
  dadur_base::SecretArray<32> seed_;
  dadur_crypto::Ed25519Signer signer_;
};

// True when `signature` is 64 bytes and verifies over `message` under the 32-byte public key.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, dadur_base::ByteView message,
                    dadur_base::ByteView signature);

// The X25519 public key of a 32-byte secret; nothing when the primitive fails.
std::optional<Key32> x25519_public_from_secret(std::span<const std::uint8_t, 32> secret);

// A ratchet key of a destination: private and public X25519 key and creation time (ms).
struct RatchetEntry {
  dadur_base::SecretArray<32> private_key;
  Key32 public_key{};
  std::uint64_t created_ms = 0;

  static std::optional<RatchetEntry> from_private(std::span<const std::uint8_t, 32> private_key,
                                                  std::uint64_t created_ms);
  RatchetId id() const;
};

// First 10 bytes of SHA-256 of a ratchet public key.
RatchetId ratchet_id(std::span<const std::uint8_t, 32> public_key);

struct Decrypted {
  dadur_base::Bytes plaintext;
  std::optional<RatchetId> ratchet_id;  // absent when the identity key opened it
};

class Identity {
 public:
  static std::expected<Identity, IdentityError> generate(traits::RandomSource& rng);
  static std::expected<Identity, IdentityError> from_private_key_bytes(dadur_base::ByteView bytes);
  static std::expected<Identity, IdentityError> from_public_key_bytes(dadur_base::ByteView bytes);
  static std::expected<Identity, IdentityError> from_public_keys(std::span<const std::uint8_t, 32> x25519_public,
                                                                 std::span<const std::uint8_t, 32> ed25519_public);

  static Hash16 compute_hash(std::span<const std::uint8_t, 32> x25519_public,
                             std::span<const std::uint8_t, 32> ed25519_public);

  std::array<std::uint8_t, 64> public_key_bytes() const;
  std::expected<dadur_base::SecretArray<64>, IdentityError> private_key_bytes() const;
  const Hash16& hash() const { return hash_; }
  const Key32& x25519_public() const { return x25519_public_; }
  const Key32& ed25519_public() const { return ed25519_public_; }
  bool has_private_key() const { return x25519_private_.has_value() && signing_key_.has_value(); }
  const std::optional<Ed25519SigningKey>& signing_key() const { return signing_key_; }

  std::expected<Signature, IdentityError> sign(dadur_base::ByteView message) const;
  bool verify(dadur_base::ByteView message, dadur_base::ByteView signature) const;
  std::expected<std::array<std::uint8_t, 96>, IdentityError> create_proof(
      std::span<const std::uint8_t, 32> packet_hash) const;
  bool verify_proof(dadur_base::ByteView proof, std::span<const std::uint8_t, 32> expected_hash) const;

  // Opens a token sent to this identity with the X25519 private key `private_key` (the identity
  // key or a ratchet key). Nothing when the key does not open it.
  std::optional<dadur_base::Bytes> try_decrypt_with_key(std::span<const std::uint8_t, 32> private_key,
                                                        std::span<const std::uint8_t, 32> ephemeral_public,
                                                        dadur_base::ByteView token) const;
  std::expected<Decrypted, IdentityError> decrypt_with_ratchets(dadur_base::ByteView data,
                                                                std::span<const RatchetEntry> ratchets,
                                                                bool allow_identity_key) const;

 private:
  Identity() = default;
  Key32 x25519_public_{};
  std::optional<dadur_base::SecretArray<32>> x25519_private_;
  Key32 ed25519_public_{};
  std::optional<Ed25519SigningKey> signing_key_;
  Hash16 hash_{};
};

}  // namespace dadezaver_core::identity
