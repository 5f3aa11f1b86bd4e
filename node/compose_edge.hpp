// The node's networking edge: built once at start-up over the engine and the node's signers, run
// in a task of its own until the edge shutdown channel changes.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/src/async/watch.hpp"
#include "node/config.hpp"
#include "node/error.hpp"
#include "node/task.hpp"

namespace dadur_keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace dadur_keyring
namespace dadur_persist::engine {
class Engine;
}
namespace dadur_edge {
class Edge;
}

namespace dadur_server::compose {

// The built edge, owned by the composition until its run task takes it.
struct NodeEdge;

// What the configuration snapshot decides about the transport at start.
struct EdgeFlags {
  bool transport_node = true;     // forward for other nodes
  bool store_and_forward = true;  // hold envelopes for unreachable destinations
};

// The Dadezaver transport identity's two public keys, standard base64.
struct TransportPublicKeys {
  std::string x25519_b64;
  std::string ed25519_b64;
};

// The edge over the engine's back end, SQLite or PostgreSQL (verify directory, federation
// directory and durable outbound queue), the
// node's hybrid signing identity and its Dadezaver transport: a TCP server on the listen
// address, one TCP client per bootstrap peer, the transport identity in
// "identity/dadezaver.identity" kept through the platform keystore of the key label over
// "identity/keyring". Building the transport starts its node.
boost::asio::awaitable<std::expected<std::shared_ptr<NodeEdge>, NodeError>> build_edge(
    std::shared_ptr<const dadur_persist::engine::Engine> engine, std::shared_ptr<dadur_keyring::HardwareSigner> hardware,
    std::shared_ptr<dadur_keyring::PqcSigner> pqc, config::ServerConfig config, EdgeFlags flags);

TransportPublicKeys transport_public_keys(const NodeEdge& edge);

// The built edge, until the run task takes it.
std::shared_ptr<dadur_edge::Edge> shared_edge(const NodeEdge& edge);

// Has the node announce itself on the mesh shortly (after a peering, so a peer that has already
// admitted this node roots it without waiting for the periodic announce). The call keeps the
// transport alive.
std::function<void()> announcer(const NodeEdge& edge);

// The edge run task: the edge's run loop until `shutdown` changes or loses its sender.
JoinHandle spawn_edge_task(const boost::asio::any_io_executor& executor, std::shared_ptr<NodeEdge> edge,
                           dadur_base::async::watch::Receiver<bool> shutdown);

}  // namespace dadur_server::compose
