// Data-key grants: a 32-byte data-encryption key (DEK) sealed to one recipient's public keys, so
// that only the holder of the matching private keys recovers it. Each grant uses a fresh
// ephemeral X25519 key (and, in version 2, a fresh ML-KEM-768 encapsulation), so every one-time
// wrap key seals exactly once. Version 1 rests on X25519 alone; version 2 on X25519 and
// ML-KEM-768 together. Grants do not name their recipient: callers keep them next to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "base/src/secret_array.hpp"
#include "dadur-crypto/src/error.hpp"

namespace dadur_crypto::key_grant {

inline constexpr std::size_t DEK_LEN = 32;
inline constexpr std::string_view INFO_V1 = "duvi-key-grant/v1";
inline constexpr std::string_view INFO_V2 = "duvi-key-grant/v2";

using Key32 = std::span<const std::uint8_t, 32>;
using Dek = dadur_base::SecretArray<DEK_LEN>;
using WrapKey = dadur_base::SecretArray<32>;

// A version 1 grant.
struct KeyGrantWrap {
  std::array<std::uint8_t, 32> ephemeral_public_key{};
  std::array<std::uint8_t, 12> nonce{};
  Bytes ciphertext;  // the sealed DEK: 32 bytes and the 16-byte tag

  bool operator==(const KeyGrantWrap&) const = default;
};

// A version 2 grant.
struct KeyGrantWrapV2 {
  std::array<std::uint8_t, 32> ephemeral_x25519_public_key{};
  Bytes ml_kem_ciphertext;  // 1088 bytes when made here
  std::array<std::uint8_t, 12> nonce{};
  Bytes ciphertext;  // 48 bytes

  bool operator==(const KeyGrantWrapV2&) const = default;
};

class KeyGrantError {
 public:
  enum class Kind { Crypto, DekLength, TagMismatch };

  static KeyGrantError crypto(CryptoError inner);
  static KeyGrantError dek_length(std::size_t length);
  static KeyGrantError tag_mismatch();

  Kind kind() const { return kind_; }
  const std::optional<CryptoError>& crypto_error() const { return crypto_; }
  std::size_t length() const { return length_; }

  // "key_grant crypto: <inner text>", "key_grant unwrap: expected 32-byte DEK, got {} bytes", or
  // "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or
  // mismatched ephemeral_public_key)".
  std::string to_string() const;

  bool operator==(const KeyGrantError&) const = default;

 private:
  explicit KeyGrantError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<CryptoError> crypto_;
  std::size_t length_ = 0;
};

// Seals the DEK for the recipient's X25519 public key. Errors: Crypto (unhealthy or failing
// random source).
std::expected<KeyGrantWrap, KeyGrantError> wrap_dek_for_recipient(Key32 recipient_x25519_public, Key32 dek);

// Recovers the DEK with the recipient's X25519 private key. Any failure to open is TagMismatch;
// an opened value of other than 32 bytes is DekLength.
std::expected<Dek, KeyGrantError> unwrap_dek(Key32 recipient_x25519_private, const KeyGrantWrap& grant);

// Seals the DEK for the recipient's X25519 public key and ML-KEM-768 encapsulation key (1184
// bytes). Errors: Crypto (random source, encapsulation key of the wrong size or invalid).
std::expected<KeyGrantWrapV2, KeyGrantError> wrap_dek_for_recipient_v2(Key32 recipient_x25519_public,
                                                                       ByteView recipient_mlkem768_public, Key32 dek);

// Recovers the DEK with the recipient's X25519 private key, ML-KEM-768 private key (the 64-byte
// seed) and ML-KEM-768 encapsulation key (bound by the key schedule). A private key or ML-KEM
// ciphertext of the wrong size is Crypto; a wrong key or any altered byte is TagMismatch.
std::expected<Dek, KeyGrantError> unwrap_dek_v2(Key32 recipient_x25519_private, ByteView recipient_mlkem768_private,
                                                ByteView recipient_mlkem768_public, const KeyGrantWrapV2& grant);

// Version 1 wrap key: HKDF-SHA256 over the X25519 shared secret, salt ephemeral_public ||
// recipient_public, info INFO_V1, 32 bytes.
std::expected<WrapKey, CryptoError> derive_wrap_key(Key32 x25519_shared, Key32 ephemeral_public,
                                                    Key32 recipient_x25519_public);

// Version 2 wrap key: HKDF-SHA256 over x25519_shared || mlkem_shared, salt ephemeral_public ||
// recipient_x25519_public || mlkem_ciphertext || recipient_mlkem768_public, info INFO_V2, 32 bytes.
std::expected<WrapKey, CryptoError> derive_wrap_key_v2(Key32 x25519_shared, Key32 mlkem_shared, Key32 ephemeral_public,
                                                       Key32 recipient_x25519_public, ByteView mlkem_ciphertext,
                                                       ByteView recipient_mlkem768_public);

}  // namespace dadur_crypto::key_grant
