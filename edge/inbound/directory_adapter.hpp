// The verify directory over any federation directory and its store: key records are read with
// the store's current-key rule (an expired or revoked key, or one not stored, is unknown to
// verification and left out of holder listings), holders come from the directory's listing.
#pragma once

#include <memory>

#include "edge/verify.hpp"

namespace dadur_persist::federation {
class FederationDirectory;
}
namespace dadur_persist::store::backend {
class Backend;
}

namespace dadur_edge::verify {

class FederationVerifyDirectory final : public VerifyDirectory {
 public:
  FederationVerifyDirectory(std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory,
                            std::shared_ptr<const dadur_persist::store::backend::Backend> store)
      : directory_(std::move(directory)), store_(std::move(store)) {}

  // The record of a current key under `key_id`; none for an unknown, expired or revoked key.
  std::expected<std::optional<dadur_persist::verify::key_directory::KeyRecord>,
                dadur_persist::verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view key_id) const override;

  // "list_keys_by_identity_type: {}", "roriri-holder pubkey base64 decode for key_id={}: {}",
  // "roriri-holder pubkey length != 32 for key_id={} (got {})"; keys that are not current are
  // left out.
  std::expected<std::vector<RoririHolderKey>, VerifyError> list_roriri_holders() const override;

  const std::shared_ptr<const dadur_persist::federation::FederationDirectory>& directory() const { return directory_; }

 private:
  std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory_;
  std::shared_ptr<const dadur_persist::store::backend::Backend> store_;
};

}  // namespace dadur_edge::verify
