// SealedEd25519Signer: an Ed25519 HardwareSigner whose 32-byte seed lives sealed as the blob
// "ed25519.seed" in the platform storage of its alias, created at the first opening.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "dadur-keyring/src/software.hpp"
#include "dadur-keyring/src/storage/storage.hpp"

namespace dadur_keyring {

class SealedEd25519Signer final : public HardwareSigner {
 public:
  SealedEd25519Signer(Ed25519SoftwareSigner inner, std::string alias, std::filesystem::path storage_dir,
                      std::unique_ptr<storage::SecureBlobStorage> storage)
      : inner_(std::move(inner)),
        alias_(std::move(alias)),
        storage_dir_(std::move(storage_dir)),
        storage_(std::move(storage)) {}

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::Ed25519; }
  HardwareType hardware_type() const override;
  std::expected<Bytes, KeyringError> public_key() const override { return inner_.public_key(); }
  std::expected<Bytes, KeyringError> sign(ByteView data) const override { return inner_.sign(data); }
  std::expected<PlatformAttestation, KeyringError> attestation() const override { return inner_.attestation(); }
  // Creates nothing; refuses when hardware sealing is demanded of software storage, and when
  // the seed exists already.
  std::expected<void, KeyringError> generate_key(const KeyGenParams& params) const override;
  std::expected<bool, KeyringError> key_exists(std::string_view alias) const override;
  // Deletes the sealed seed; the signer keeps signing with the key it holds.
  std::expected<void, KeyringError> delete_key(std::string_view alias) const override;
  std::string_view current_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

 private:
  Ed25519SoftwareSigner inner_;
  std::string alias_;
  std::filesystem::path storage_dir_;
  std::unique_ptr<storage::SecureBlobStorage> storage_;
};

// Opens (and at first use creates) the sealed Ed25519 seed of `alias` in `storage_dir`.
std::expected<std::unique_ptr<HardwareSigner>, KeyringError> open_sealed_ed25519_signer(
    std::string_view alias, const std::filesystem::path& storage_dir);

}  // namespace dadur_keyring
