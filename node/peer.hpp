// Peering operations over the node's federation directory: admitting a peer's signed key,
// recording this node's consent to replicate with a peer (one signed "scores" attestation of
// dimension "consent:replication:v1" per peer), and the set of peers named by those records.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

}  // namespace dadur_server::peer
