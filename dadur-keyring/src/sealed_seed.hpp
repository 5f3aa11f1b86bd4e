// The opening step the sealed seed signers share: a 32-byte seed kept as a blob in the
// platform storage of an alias, created from fresh random bytes at first use.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/src/secret.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "dadur-keyring/src/types.hpp"

namespace dadur_keyring {

struct SealedSeed {
  std::unique_ptr<storage::SecureBlobStorage> storage;
  dadur_base::SecretBytes seed;
};

// `seed_name` is the blob's key id ("mldsa65.seed", "ed25519.seed"); `kind` names the key in
// the wrong-length message ("ML-DSA-65", "Ed25519"). A first creation never replaces a seed that
// another opening stored meanwhile: the stored one is loaded instead.
std::expected<SealedSeed, KeyringError> open_sealed_seed(std::string_view alias, const std::filesystem::path& dir,
                                                         std::string_view seed_name, std::string_view kind);

// What a sealed signer reports about where its seed lives.
HardwareType sealed_hardware_type(const storage::SecureBlobStorage& storage);
StorageDescriptor sealed_storage_descriptor(const storage::SecureBlobStorage& storage,
                                            const std::filesystem::path& dir, std::string_view alias,
                                            std::string_view seed_name);

}  // namespace dadur_keyring
