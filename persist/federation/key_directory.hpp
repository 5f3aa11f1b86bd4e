// Verification's view of the federation directory: the key record stored under a key id, read
// with the directory's unfiltered lookup (validity, revocation and trust are the caller's).
#pragma once

#include <memory>

#include "persist/federation/directory.hpp"
#include "persist/verify/key_directory.hpp"

namespace dadur_persist::federation {

class FederationKeyDirectory final : public verify::key_directory::KeyDirectory {
 public:
  explicit FederationKeyDirectory(std::shared_ptr<const FederationDirectory> directory)
      : directory_(std::move(directory)) {}

  // The stored row's public keys; a directory failure carries its display text.
  std::expected<std::optional<verify::key_directory::KeyRecord>, verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view key_id) const override;

 private:
  std::shared_ptr<const FederationDirectory> directory_;
};

}  // namespace dadur_persist::federation
