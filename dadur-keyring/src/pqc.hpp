// PqcSigner: the post-quantum half of a node's or user's signing identity, and its software
// implementation over a 32-byte ML-DSA-65 seed.
//
// Like HardwareSigner, every operation is a plain blocking call that the runtime may put on
// its blocking pool; implementations are safe to share between threads.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-crypto/src/types.hpp"
#include "dadur-keyring/src/error.hpp"
#include "dadur-keyring/src/types.hpp"

namespace dadur_keyring {

class PqcSigner {
 public:
  virtual ~PqcSigner() = default;

  virtual dadur_crypto::PqcAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual std::expected<Bytes, KeyringError> public_key() const = 0;
  virtual std::expected<Bytes, KeyringError> sign(ByteView message) const = 0;
  virtual std::expected<PlatformAttestation, KeyringError> attestation() const = 0;
  virtual std::string_view current_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

class MlDsa65SoftwareSigner final : public PqcSigner {
 public:
  // InvalidKey "ML-DSA-65 seed must be 32 bytes, got {}" for another length.
  static std::expected<MlDsa65SoftwareSigner, KeyringError> from_seed_bytes(ByteView seed, std::string alias);
  // OperationFailed "reading ML-DSA-65 seed from {}: {}" when the file cannot be read.
  static std::expected<MlDsa65SoftwareSigner, KeyringError> from_seed_file(const std::filesystem::path& path,
                                                                           std::string alias);

  dadur_crypto::PqcAlgorithm algorithm() const override { return dadur_crypto::PqcAlgorithm::MlDsa65; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  std::expected<Bytes, KeyringError> public_key() const override { return key_->public_key_bytes(); }
  std::expected<Bytes, KeyringError> sign(ByteView message) const override;
  std::expected<PlatformAttestation, KeyringError> attestation() const override;
  std::string_view current_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

 private:
  MlDsa65SoftwareSigner(std::string alias, std::optional<std::filesystem::path> seed_path,
                        std::unique_ptr<dadur_crypto::MlDsa65Signer> key)
      : alias_(std::move(alias)), seed_path_(std::move(seed_path)), key_(std::move(key)) {}

  std::string alias_;
  std::optional<std::filesystem::path> seed_path_;
  std::unique_ptr<dadur_crypto::MlDsa65Signer> key_;
};

}  // namespace dadur_keyring
