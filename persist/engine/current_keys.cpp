#include "persist/engine/current_keys.hpp"

#include "persist/engine/engine.hpp"
#include "persist/store/backend.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine {

namespace {

const store::backend::Backend& backend_of(const BackendDispatch& backend) {
  if (const auto* s = backend.sqlite()) return *s;
  return *backend.postgres();
}

}  // namespace

CurrentKeyDirectory::CurrentKeyDirectory(const BackendDispatch& backend) : backend_(backend_of(backend)) {}

std::expected<std::optional<verify::key_directory::KeyRecord>, verify::key_directory::DirectoryError>
CurrentKeyDirectory::lookup_public_key(std::string_view key_id) const {
  namespace kd = verify::key_directory;
  auto current = backend_.lookup_current_federation_key(key_id);
  if (!current) return std::unexpected(kd::DirectoryError{current.error().to_string()});
  if (!*current) return std::optional<kd::KeyRecord>{};
  return std::optional(kd::KeyRecord{(*current)->key_id, (*current)->pubkey_ed25519_base64,
                                     (*current)->pubkey_ml_dsa_65_base64});
}

}  // namespace dadur_persist::engine
