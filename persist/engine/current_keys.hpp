// Verification's key directory over the current-key read of a back end: the keys of a row whose
// validity has not ended and that no revocation in force names. An expired or revoked key reads
// as none, so a signature by it fails as an unknown key ("verify_unknown_key"). Blocks on the
// store.
#pragma once

#include "persist/verify/key_directory.hpp"

namespace dadur_persist::store::backend {
class Backend;
}

namespace dadur_persist::engine {

struct BackendDispatch;

class CurrentKeyDirectory final : public verify::key_directory::KeyDirectory {
 public:
  explicit CurrentKeyDirectory(const store::backend::Backend& backend) : backend_(backend) {}
  explicit CurrentKeyDirectory(const BackendDispatch& backend);

  std::expected<std::optional<verify::key_directory::KeyRecord>, verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view key_id) const override;

 private:
  const store::backend::Backend& backend_;
};

}  // namespace dadur_persist::engine
