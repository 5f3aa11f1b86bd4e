#include "persist/federation/key_directory.hpp"

namespace dadur_persist::federation {

std::expected<std::optional<verify::key_directory::KeyRecord>, verify::key_directory::DirectoryError>
FederationKeyDirectory::lookup_public_key(std::string_view key_id) const {
  auto record = directory_->lookup_public_key(key_id);
  if (!record) return std::unexpected(verify::key_directory::DirectoryError{record.error().to_string()});
  if (!*record) return std::nullopt;
  return verify::key_directory::KeyRecord{std::move((*record)->key_id), std::move((*record)->pubkey_ed25519_base64),
                                          std::move((*record)->pubkey_ml_dsa_65_base64)};
}

std::expected<std::optional<verify::key_directory::KeyRecord>, verify::key_directory::DirectoryError>
CurrentKeyDirectory::lookup_public_key(std::string_view key_id) const {
  auto record = lookup_(key_id);
  if (!record) return std::unexpected(verify::key_directory::DirectoryError{std::move(record.error())});
  if (!*record) return std::nullopt;
  return verify::key_directory::KeyRecord{std::move((*record)->key_id), std::move((*record)->pubkey_ed25519_base64),
                                          std::move((*record)->pubkey_ml_dsa_65_base64)};
}

}  // namespace dadur_persist::federation
