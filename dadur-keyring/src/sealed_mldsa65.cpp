#include "dadur-keyring/src/sealed_mldsa65.hpp"

#include "dadur-keyring/src/sealed_seed.hpp"

namespace dadur_keyring {
namespace {
constexpr std::string_view kSeedName = "mldsa65.seed";
}

HardwareType SealedMlDsa65Signer::hardware_type() const { return sealed_hardware_type(*storage_); }

StorageDescriptor SealedMlDsa65Signer::storage_descriptor() const {
  return sealed_storage_descriptor(*storage_, storage_dir_, alias_, kSeedName);
}

std::expected<std::unique_ptr<PqcSigner>, KeyringError> get_platform_sealed_mldsa65_signer(
    std::string_view alias, const std::filesystem::path& storage_dir) {
  auto sealed = open_sealed_seed(alias, storage_dir, kSeedName, "ML-DSA-65");
  if (!sealed) return std::unexpected(sealed.error());
  auto inner = MlDsa65SoftwareSigner::from_seed_bytes(sealed->seed, std::string(alias));
  sealed->seed.clear();
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<SealedMlDsa65Signer>(std::move(*inner), std::string(alias), storage_dir,
                                               std::move(sealed->storage));
}

}  // namespace dadur_keyring
