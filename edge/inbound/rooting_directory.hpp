// The edge's rooting view of the federation directory: whether a claimed federation key is the
// stored one and rooted in a steward bootstrap, and a key's provenance chain. Used by transports
// that admit peers from their announcements.
//
// One implementation over any federation directory and its store; it keeps no state and caches
// nothing, so every call reads the directory (once for the key, then once per chain link). The
// calls block on the store: run them on a blocking pool.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "persist/engine/rooting.hpp"

namespace dadur_persist::federation {
class FederationDirectory;
}
namespace dadur_persist::store::backend {
class Backend;
}

namespace dadur_edge::verify {

using dadur_persist::engine::rooting::ProvenanceChain;
using dadur_persist::engine::rooting::ProvenanceLink;
using dadur_persist::engine::rooting::RootingRejection;
using dadur_persist::engine::rooting::RootingVerdict;

class RootingDirectory {
 public:
  virtual ~RootingDirectory() = default;

  // The stored Ed25519 key text of `key_id` must equal `claimed_pubkey_ed25519_base64` byte for
  // byte (no decoding); then the key's chain must end at a self-signed steward key with every
  // link's signature valid. Rejections: "unknown_key_id", "directory_error", "pubkey_mismatch",
  // the chain's own, "not_rooted_at_steward" (the last link's key id and identity type), or the
  // signature check's.
  virtual RootingVerdict root_binding(std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64) const = 0;

  // From `key_id` along each record's signer up to a self-signed record: at most 64 links;
  // cycles, missing parents and directory failures are rejections.
  virtual std::expected<ProvenanceChain, RootingRejection> provenance_chain(std::string_view key_id) const = 0;
};

class FederationRootingDirectory final : public RootingDirectory {
 public:
  // `store` answers which signer keys are current when a link still waits for its post-quantum
  // half.
  FederationRootingDirectory(std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory,
                             std::shared_ptr<const dadur_persist::store::backend::Backend> store)
      : directory_(std::move(directory)), store_(std::move(store)) {}

  RootingVerdict root_binding(std::string_view key_id, std::string_view claimed_pubkey_ed25519_base64) const override;
  std::expected<ProvenanceChain, RootingRejection> provenance_chain(std::string_view key_id) const override;

 private:
  std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory_;
  std::shared_ptr<const dadur_persist::store::backend::Backend> store_;
};

}  // namespace dadur_edge::verify
