#include "edge/inbound/rooting_directory.hpp"

#include "persist/federation/directory.hpp"
#include "persist/store/backend.hpp"

namespace dadur_edge::verify {

namespace rooting = dadur_persist::engine::rooting;

RootingVerdict FederationRootingDirectory::root_binding(std::string_view key_id,
                                                        std::string_view claimed_pubkey_ed25519_base64) const {
  return rooting::root_binding(*directory_, *store_, key_id, claimed_pubkey_ed25519_base64);
}

std::expected<ProvenanceChain, RootingRejection> FederationRootingDirectory::provenance_chain(
    std::string_view key_id) const {
  return rooting::provenance_chain(*directory_, key_id);
}

}  // namespace dadur_edge::verify
