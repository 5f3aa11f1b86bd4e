// SecureEnclaveSigner: the HardwareSigner over an ECDSA P-256 key that the Secure Enclave holds
// under the signer's alias (its UTF-8 bytes are the key's application tag). The signer holds
// no key handle: every operation looks the key up again.
#pragma once

#include <memory>
#include <string>

#include "dadur-keyring/src/signer.hpp"

namespace dadur_keyring::platform::security {
class Platform;
class PrivateKey;
}  // namespace dadur_keyring::platform::security

namespace dadur_keyring::platform::ios {

class SecureEnclaveSigner final : public HardwareSigner {
 public:
  SecureEnclaveSigner(std::string alias, std::shared_ptr<const security::Platform> platform);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::IosSecureEnclave; }
  // The 65-byte uncompressed point.
  std::expected<Bytes, KeyringError> public_key() const override;
  // ECDSA over SHA-256 of the data, X9.62 DER (at most 72 bytes).
  std::expected<Bytes, KeyringError> sign(ByteView data) const override;
  std::expected<PlatformAttestation, KeyringError> attestation() const override;
  // Creates the key in the Secure Enclave; KeyAlreadyExists when the alias has one.
  std::expected<void, KeyringError> generate_key(const KeyGenParams& params) const override;
  // Whether the signer's own key exists; the alias argument is not read.
  std::expected<bool, KeyringError> key_exists(std::string_view alias) const override;
  // Deletes the signer's own key; another alias is KeyNotFound for that alias.
  std::expected<void, KeyringError> delete_key(std::string_view alias) const override;
  std::string_view current_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override {
    return StorageHardware{HardwareType::MacOsSecureEnclave, std::nullopt};
  }

 private:
  std::expected<security::PrivateKey, KeyringError> query_private_key() const;

  std::string alias_;
  std::shared_ptr<const security::Platform> platform_;
};

}  // namespace dadur_keyring::platform::ios
