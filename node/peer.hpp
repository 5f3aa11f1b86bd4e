// Peering operations over the node's federation directory: admitting a peer's signed key,
// recording this node's consent to replicate with a peer (one signed "scores" attestation of
// dimension "consent:replication:v1" per peer), and the set of peers named by those records.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/inbound/rooting_directory.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::config {
// A peer as the peering operations take it: its key id and its key record.
struct PeerB {
  std::string key_id;
  dadur_persist::federation::types::KeyRecord record;
};
}  // namespace dadur_server::config

namespace dadur_server::peer {

using EngineHandle = std::shared_ptr<const dadur_persist::engine::Engine>;

inline constexpr std::string_view CONSENT_DIMENSION = "consent:replication:v1";

struct ConsentGrant {
  std::string attestation_id;
  std::string content_hash;
  bool freshly_emitted = false;
};

// Whether a record is this node's consent to replicate with `peer`: type "scores", the peer
// among its subjects and the envelope's dimension "consent:replication:v1".
bool is_consent_to(const dadur_persist::federation::types::Attestation& record, std::string_view peer);

// Stores the peer's key through the registration gate (strict verification). A key already held
// counts as success; an roriri_holder key is refused before anything is written.
boost::asio::awaitable<std::expected<void, std::string>> register_peer_key(EngineHandle engine, config::PeerB peer);

// The existing grant for the peer, or a new one signed by the node and stored.
boost::asio::awaitable<std::expected<ConsentGrant, std::string>> emit_replication_consent(
    EngineHandle engine, std::string node_key_id, std::string peer_key_id, std::vector<std::string> attestation_prefixes);

// The key ids the node's consent records name, sorted, without duplicates.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> replication_peers_from_consent(
    EngineHandle engine, std::string node_key_id);

// The node's rooting of announcing peers. A key rooted at a steward bootstrap is rooted as
// always. A node's own key is self-signed, so two nodes without a steward would never root each
// other: a key whose chain ends at another root is rooted too when this node, owner-bound, has
// recorded its consent to replicate with it. The trust runs from the owner (the owner binding
// to this node's key), through this node's signed consent, to the peer's key, whose own record
// must still verify and must carry the claimed Ed25519 key. Every other key stays unrooted with
// the rejection it had. Blocking: run on a blocking pool, like every rooting directory.
class ConsentRootingDirectory final : public dadur_edge::verify::RootingDirectory {
 public:
  ConsentRootingDirectory(std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory,
                          std::shared_ptr<const dadur_persist::store::backend::Backend> store, std::string node_key_id);

  dadur_edge::verify::RootingVerdict root_binding(std::string_view key_id,
                                                  std::string_view claimed_pubkey_ed25519_base64) const override;
  std::expected<dadur_edge::verify::ProvenanceChain, dadur_edge::verify::RootingRejection> provenance_chain(
      std::string_view key_id) const override;

 private:
  std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory_;
  std::shared_ptr<const dadur_persist::store::backend::Backend> store_;
  std::string node_key_id_;
  dadur_edge::verify::FederationRootingDirectory steward_rooting_;
};

}  // namespace dadur_server::peer
