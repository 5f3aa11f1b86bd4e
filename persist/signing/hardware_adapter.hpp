// The local signer presented to code written against the keyring's HardwareSigner: its Ed25519
// public key, signatures and key name. Key management and attestation are refused, and the
// adapter reports a software-only signer with in-memory key storage, whatever holds the key.
// It never signs with the ML-DSA-65 half; callers that need a bound hybrid signature use
// LocalSigner::sign_hybrid.
#pragma once

#include <memory>

#include "dadur-keyring/src/signer.hpp"
#include "persist/signing/signing.hpp"

namespace dadur_persist::signing {

class LocalSignerHardwareAdapter final : public dadur_keyring::HardwareSigner {
 public:
  explicit LocalSignerHardwareAdapter(std::shared_ptr<const LocalSigner> signer) : signer_(std::move(signer)) {}

  dadur_keyring::ClassicalAlgorithm algorithm() const override { return dadur_keyring::ClassicalAlgorithm::Ed25519; }
  dadur_keyring::HardwareType hardware_type() const override { return dadur_keyring::HardwareType::SoftwareOnly; }
  std::expected<Bytes, dadur_keyring::KeyringError> public_key() const override;
  // SigningFailed "local-signer adapter: {the local signer's error}" on failure.
  std::expected<Bytes, dadur_keyring::KeyringError> sign(ByteView data) const override;
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override;
  std::expected<void, dadur_keyring::KeyringError> generate_key(const dadur_keyring::KeyGenParams& params) const override;
  std::expected<bool, dadur_keyring::KeyringError> key_exists(std::string_view alias) const override;
  std::expected<void, dadur_keyring::KeyringError> delete_key(std::string_view alias) const override;
  std::string_view current_alias() const override { return signer_->key_id(); }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return dadur_keyring::StorageInMemory{}; }

 private:
  std::shared_ptr<const LocalSigner> signer_;
};

}  // namespace dadur_persist::signing
