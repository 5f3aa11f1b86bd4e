// Signers whose key lives in ordinary process memory, with no hardware binding:
//   - Ed25519SoftwareSigner: an Ed25519 key imported from 32 secret bytes the caller keeps.
//   - SoftwareSigner: an ECDSA P-256 key kept in its own key file "{alias}.p256.key".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/src/secret.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-keyring/src/signer.hpp"

namespace dadur_keyring {

class Ed25519SoftwareSigner final : public HardwareSigner {
 public:
  // Any 32 bytes are a valid secret; another length is InvalidKey
  // "Ed25519 key must be 32 bytes, got {} bytes".
  static std::expected<Ed25519SoftwareSigner, KeyringError> from_bytes(ByteView key, std::string alias);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::Ed25519; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  std::expected<Bytes, KeyringError> public_key() const override;
  std::expected<Bytes, KeyringError> sign(ByteView data) const override;
  std::expected<PlatformAttestation, KeyringError> attestation() const override;
  std::expected<void, KeyringError> generate_key(const KeyGenParams& params) const override;
  std::expected<bool, KeyringError> key_exists(std::string_view alias) const override;
  std::expected<void, KeyringError> delete_key(std::string_view alias) const override;
  std::string_view current_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override { return StorageInMemory{}; }

 private:
  Ed25519SoftwareSigner(dadur_crypto::Ed25519Signer key, std::string alias)
      : key_(std::move(key)), alias_(std::move(alias)) {}

  dadur_crypto::Ed25519Signer key_;
  std::string alias_;
};

class SoftwareSigner final : public HardwareSigner {
 public:
  // Loads "{alias}.p256.key" from `key_directory`, or creates it (mode 0600, never replacing a
  // file another process created meanwhile). An existing file that cannot be read, is not 32
  // bytes or holds no valid scalar is StorageFailed and is left as it is.
  static std::expected<SoftwareSigner, KeyringError> create(std::string alias, std::filesystem::path key_directory);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  // The 65-byte uncompressed point.
  std::expected<Bytes, KeyringError> public_key() const override;
  // ECDSA over SHA-256 with the RFC 6979 nonce: r || s, 64 bytes.
  std::expected<Bytes, KeyringError> sign(ByteView data) const override;
  std::expected<PlatformAttestation, KeyringError> attestation() const override;
  std::expected<void, KeyringError> generate_key(const KeyGenParams& params) const override;
  std::expected<bool, KeyringError> key_exists(std::string_view alias) const override;
  std::expected<void, KeyringError> delete_key(std::string_view alias) const override;
  std::string_view current_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override { return StorageSoftwareFile{key_path_}; }

  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  SoftwareSigner(dadur_base::SecretBytes scalar, Bytes public_key, std::string alias, std::filesystem::path key_path)
      : scalar_(std::move(scalar)),
        public_key_(std::move(public_key)),
        alias_(std::move(alias)),
        key_path_(std::move(key_path)) {}

  dadur_base::SecretBytes scalar_;
  Bytes public_key_;
  std::string alias_;
  std::filesystem::path key_path_;
};

}  // namespace dadur_keyring
