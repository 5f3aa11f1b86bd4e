#include "dadur-keyring/src/sealed_ed25519.hpp"

#include "dadur-keyring/src/sealed_seed.hpp"

namespace dadur_keyring {
namespace {
constexpr std::string_view kSeedName = "ed25519.seed";
}

HardwareType SealedEd25519Signer::hardware_type() const { return sealed_hardware_type(*storage_); }

StorageDescriptor SealedEd25519Signer::storage_descriptor() const {
  return sealed_storage_descriptor(*storage_, storage_dir_, alias_, kSeedName);
}

std::expected<void, KeyringError> SealedEd25519Signer::generate_key(const KeyGenParams& params) const {
  if (params.require_hardware && !storage_->is_hardware_backed())
    return std::unexpected(
        KeyringError::hardware_error("hardware sealing required but SecureBlobStorage tier is software-only"));
  if (storage_->exists(kSeedName)) return std::unexpected(KeyringError::key_already_exists(alias_));
  return {};
}

std::expected<bool, KeyringError> SealedEd25519Signer::key_exists(std::string_view alias) const {
  if (alias != alias_) return false;
  return storage_->exists(kSeedName);
}

std::expected<void, KeyringError> SealedEd25519Signer::delete_key(std::string_view alias) const {
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  return storage_->remove(kSeedName);
}

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> open_sealed_ed25519_signer(
    std::string_view alias, const std::filesystem::path& storage_dir) {
  auto sealed = open_sealed_seed(alias, storage_dir, kSeedName, "Ed25519");
  if (!sealed) return std::unexpected(sealed.error());
  auto inner = Ed25519SoftwareSigner::from_bytes(sealed->seed, std::string(alias));
  sealed->seed.clear();
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<SealedEd25519Signer>(std::move(*inner), std::string(alias), storage_dir,
                                               std::move(sealed->storage));
}

}  // namespace dadur_keyring
