// SealedMlDsa65Signer: an ML-DSA-65 signer whose 32-byte seed lives sealed as the blob
// "mldsa65.seed" in the platform storage of its alias, created at the first opening.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/storage/storage.hpp"

namespace dadur_keyring {

class SealedMlDsa65Signer final : public PqcSigner {
 public:
  SealedMlDsa65Signer(MlDsa65SoftwareSigner inner, std::string alias, std::filesystem::path storage_dir,
                      std::unique_ptr<storage::SecureBlobStorage> storage)
      : inner_(std::move(inner)),
        alias_(std::move(alias)),
        storage_dir_(std::move(storage_dir)),
        storage_(std::move(storage)) {}

  dadur_crypto::PqcAlgorithm algorithm() const override { return dadur_crypto::PqcAlgorithm::MlDsa65; }
  HardwareType hardware_type() const override;
  std::expected<Bytes, KeyringError> public_key() const override { return inner_.public_key(); }
  std::expected<Bytes, KeyringError> sign(ByteView message) const override { return inner_.sign(message); }
  std::expected<PlatformAttestation, KeyringError> attestation() const override { return inner_.attestation(); }
  std::string_view current_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

 private:
  MlDsa65SoftwareSigner inner_;
  std::string alias_;
  std::filesystem::path storage_dir_;
  std::unique_ptr<storage::SecureBlobStorage> storage_;
};

std::expected<std::unique_ptr<PqcSigner>, KeyringError> get_platform_sealed_mldsa65_signer(
    std::string_view alias, const std::filesystem::path& storage_dir);

}  // namespace dadur_keyring
