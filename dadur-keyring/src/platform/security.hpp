// The platform key facility the Secure Enclave signer and the Secure Enclave blob store call:
// permanent P-256 keys tagged by an application tag, held by the Secure Enclave or by the
// keychain, with signatures (ECDSA over SHA-256, X9.62 DER) and ECIES (the "standard" ECIES
// with the X9.63 SHA-256 key derivation and AES-GCM).
//
// Where no Secure Enclave exists, this layer keeps each key in an owner-only file under a root
// directory of its own; the operations, their status codes and their failures follow the
// platform's. Nothing is used unless a Platform is installed (see install()); the factories
// then pick the software back ends.
//
// ECIES output: the ephemeral public key (65-byte uncompressed point), the ciphertext, and the
// 16-byte GCM tag. The key agreement's x-coordinate goes through the X9.63 KDF with SHA-256 and
// the ephemeral public key as shared info; the first 16 bytes are the AES-128-GCM key, and the
// nonce is 16 zero bytes (every message has its own ephemeral key).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"

namespace dadur_keyring::platform::security {

using dadur_base::Bytes;
using dadur_base::ByteView;

// Status codes, numbered as the platform numbers them.
inline constexpr int errSecSuccess = 0;
inline constexpr int errSecIO = -36;
inline constexpr int errSecParam = -50;
inline constexpr int errSecDuplicateItem = -25299;
inline constexpr int errSecItemNotFound = -25300;
inline constexpr int errSecDecode = -26275;
inline constexpr int errSecMissingEntitlement = -34018;

// The error object a failed call hands back: its status and a description. Its text names
// both, e.g. "errSecMissingEntitlement (-34018): ...".
struct SecError {
  int status = errSecSuccess;
  std::string description;
  std::string to_string() const;
};

// Who holds a key.
enum class Token { Keychain, SecureEnclave };

// Access control of a Secure Enclave key.
enum class Accessibility { WhenUnlockedThisDeviceOnly };
inline constexpr std::uint64_t kSecAccessControlPrivateKeyUsage = std::uint64_t{1} << 30;
struct AccessControl {
  Accessibility protection;
  std::uint64_t flags;
};

// A private key as a lookup hands it out; it holds the key material while the caller uses it
// and wipes it when released.
class PrivateKey {
 public:
  Token token() const { return token_; }

 private:
  friend class Platform;
  PrivateKey(Token token, dadur_base::SecretBytes scalar) : token_(token), scalar_(std::move(scalar)) {}
  Token token_;
  dadur_base::SecretBytes scalar_;
};

class PublicKey {
 private:
  friend class Platform;
  explicit PublicKey(Bytes point) : point_(std::move(point)) {}
  Bytes point_;
};

struct PlatformOptions {
  // Directory of the key items; created owner-only (0700) when missing.
  std::filesystem::path root;
  // False models a process without the entitlement the Secure Enclave requires: creating a
  // Secure Enclave key then fails with errSecMissingEntitlement.
  bool secure_enclave_entitled = true;
};

class Platform {
 public:
  static std::expected<std::shared_ptr<Platform>, SecError> open(PlatformOptions options);

  // SecAccessControlCreateWithFlags: only kSecAccessControlPrivateKeyUsage is known.
  std::expected<AccessControl, SecError> create_access_control(Accessibility protection, std::uint64_t flags) const;

  // SecKeyCreateRandomKey of a permanent 256-bit P-256 key under `tag`. A Secure Enclave key
  // needs an access control. A second key under one tag is refused (errSecDuplicateItem).
  std::expected<void, SecError> create_random_key(ByteView tag, Token token,
                                                  const std::optional<AccessControl>& access) const;

  // SecItemCopyMatching for the private P-256 key under `tag` (either token); the status on
  // failure (errSecItemNotFound when there is none).
  std::expected<PrivateKey, int> copy_matching_private_key(ByteView tag) const;

  // SecItemDelete of every key under `tag`: errSecSuccess, or errSecItemNotFound when none.
  int delete_keys(ByteView tag) const;

  // SecKeyCopyPublicKey and SecKeyCopyExternalRepresentation (the 65-byte point).
  std::optional<PublicKey> copy_public_key(const PrivateKey& key) const;
  std::optional<Bytes> copy_external_representation(const PublicKey& key) const;

  // SecKeyCreateSignature with ECDSA over SHA-256 of `data`; X9.62 DER.
  std::expected<Bytes, SecError> create_signature(const PrivateKey& key, ByteView data) const;

  // SecKeyCreateEncryptedData / SecKeyCreateDecryptedData with ECIES (see the file comment).
  std::expected<Bytes, SecError> create_encrypted_data(const PublicKey& key, ByteView plaintext) const;
  std::expected<dadur_base::SecretBytes, SecError> create_decrypted_data(const PrivateKey& key,
                                                                         ByteView ciphertext) const;

  const std::filesystem::path& root() const { return options_.root; }

 private:
  explicit Platform(PlatformOptions options) : options_(std::move(options)) {}
  std::filesystem::path item_path(ByteView tag) const;

  PlatformOptions options_;
};

// ECIES with a raw public point, for callers and tests that hold only the point.
std::expected<Bytes, SecError> ecies_encrypt(ByteView point, ByteView plaintext);

// The process-wide platform the factories use; none by default.
void install(std::shared_ptr<Platform> platform);
std::shared_ptr<Platform> installed();

}  // namespace dadur_keyring::platform::security
