#include "persist/store/current_keys.hpp"

namespace dadur_persist::store {

federation::CurrentKeyDirectory current_key_directory(std::shared_ptr<const backend::Backend> backend) {
  return federation::CurrentKeyDirectory(
      [backend = std::move(backend)](
          std::string_view key_id) -> std::expected<std::optional<federation::types::KeyRecord>, std::string> {
        auto record = backend->lookup_current_federation_key(key_id);
        if (!record) return std::unexpected(record.error().to_string());
        return std::move(*record);
      });
}

}  // namespace dadur_persist::store
