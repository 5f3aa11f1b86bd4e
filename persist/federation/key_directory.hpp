// Verification's view of the federation directory: the key record stored under a key id, read
// with the directory's unfiltered lookup (validity, revocation and trust are the caller's).
#pragma once

#include <functional>
#include <memory>
#include <string>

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

// Verification's view of the keys in force: the key record that the current-key read returns (a
// key within its validity and not revoked), so an expired or revoked key no longer verifies new
// writes. The read is the back end's lookup_current_federation_key, handed in as a function
// (the directory sits below the store); a failure carries its display text.
class CurrentKeyDirectory final : public verify::key_directory::KeyDirectory {
 public:
  using Lookup = std::function<std::expected<std::optional<types::KeyRecord>, std::string>(std::string_view key_id)>;
  explicit CurrentKeyDirectory(Lookup lookup) : lookup_(std::move(lookup)) {}

  std::expected<std::optional<verify::key_directory::KeyRecord>, verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view key_id) const override;

 private:
  Lookup lookup_;
};

}  // namespace dadur_persist::federation
