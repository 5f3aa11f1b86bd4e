#include "dadur-keyring/src/sealed_seed.hpp"

#include <fmt/format.h>

#include "dadur-crypto/src/random.hpp"

namespace dadur_keyring {

std::expected<SealedSeed, KeyringError> open_sealed_seed(std::string_view alias, const std::filesystem::path& dir,
                                                         std::string_view seed_name, std::string_view kind) {
  auto storage = storage::create_platform_storage(alias, dir);
  if (!storage) return std::unexpected(storage.error());
  auto seed = (*storage)->load(seed_name);
  if (!seed && seed.error().kind() == KeyringError::Kind::KeyNotFound) {
    dadur_base::SecretBytes fresh(32);
    if (auto r = dadur_crypto::random::fill(fresh.span()); !r)
      return std::unexpected(KeyringError::key_generation_failed(r.error().to_string()));
    auto created = (*storage)->store_new(seed_name, fresh);
    if (!created) return std::unexpected(created.error());
    seed = *created ? std::move(fresh) : (*storage)->load(seed_name);
  }
  if (!seed) return std::unexpected(seed.error());
  if (seed->size() != 32)
    return std::unexpected(
        KeyringError::invalid_key(fmt::format("sealed {} seed is {} bytes, expected {}", kind, seed->size(), 32)));
  return SealedSeed{std::move(*storage), std::move(*seed)};
}

HardwareType sealed_hardware_type(const storage::SecureBlobStorage& storage) {
  return storage.is_hardware_backed() ? HardwareType::MacOsSecureEnclave : HardwareType::SoftwareOnly;
}

StorageDescriptor sealed_storage_descriptor(const storage::SecureBlobStorage& storage,
                                            const std::filesystem::path& dir, std::string_view alias,
                                            std::string_view seed_name) {
  if (storage.is_hardware_backed()) return StorageHardware{HardwareType::MacOsSecureEnclave, std::nullopt};
  return StorageSoftwareFile{dir / fmt::format("{}.{}", alias, seed_name)};
}

}  // namespace dadur_keyring
