// The one object through which the node runs directory replication: built over the federation
// directory (through the engine) and a transport with a list of (peer, kind) pairs, it owns the
// bridge, the registry, a coordinator per pair and the scheduler's task, and offers the peer-set
// changes: add or remove an initiated pair, register an answered pair, converge on a desired list
// and stop.
//
// The bridge's members are the peers the runtime initiates or answers at the moment of each
// listing, so a peer added while it runs is listed for at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/mutex.hpp"
#include "base/src/async/oneshot.hpp"
#include "base/src/async/watch.hpp"
#include "edge/replication/bridge.hpp"
#include "edge/replication/registry.hpp"
#include "edge/replication/scheduler.hpp"

namespace dadur_edge::replication::runtime {

struct ReplicationPeer {
  std::string peer_key_id;
  EnvelopeKind kind = EnvelopeKind::Attestation;
  auto operator<=>(const ReplicationPeer&) const = default;
};

struct ReplicationRuntimeConfig {
  std::size_t cache_capacity = bridge::DEFAULT_CACHE_CAPACITY;
  std::uint32_t operational_limit = bridge::DEFAULT_OPERATIONAL_LIMIT;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration round_timeout = std::chrono::seconds(10);
};

struct ReplicationRuntimeError {
  // "replication runtime has shut down; peer mutation is no longer accepted"
  std::string to_string() const;
};

class ReplicationRuntime : public std::enable_shared_from_this<ReplicationRuntime> {
 public:
  using Result = std::expected<void, ReplicationRuntimeError>;

  static boost::asio::awaitable<std::shared_ptr<ReplicationRuntime>> start(
      std::vector<ReplicationPeer> peers, std::shared_ptr<const dadur_persist::engine::Engine> engine,
      std::shared_ptr<Transport> transport, ReplicationRuntimeConfig config);

  std::shared_ptr<ReplicationCoordinator> build_coordinator(const std::string& peer, EnvelopeKind kind, bool responder);
  boost::asio::awaitable<Result> register_initiator_peer(std::string peer, EnvelopeKind kind);
  boost::asio::awaitable<void> register_peer(std::string peer, EnvelopeKind kind);
  boost::asio::awaitable<Result> remove_peer(std::string peer, EnvelopeKind kind);
  boost::asio::awaitable<Result> set_peers(std::vector<ReplicationPeer> desired);
  // Stops the scheduler and waits for it; later peer changes fail with the shut-down error.
  boost::asio::awaitable<void> stop();

  const std::shared_ptr<ReplicationRegistry>& registry() const { return registry_; }
  const std::shared_ptr<FederationDirectoryReplicationBridge>& bridge() const { return bridge_; }
  // The peers the bridge lists for now: every peer with an initiated or answered pair.
  std::vector<std::string> members() const;
  boost::asio::awaitable<std::set<std::pair<std::string, EnvelopeKind>>> initiators();

  // Built by start.
  ReplicationRuntime(std::shared_ptr<Transport> transport, ReplicationRuntimeConfig config,
                     scheduler::SchedulerHandle handle, dadur_base::async::watch::Sender<bool> stop)
      : transport_(std::move(transport)), scheduler_(std::move(handle)), stop_(std::move(stop)), settings_(config) {}

 private:
  void add_member(const std::string& peer, EnvelopeKind kind);
  void remove_member(const std::string& peer, EnvelopeKind kind);

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<dadur_base::async::oneshot::Receiver<bool>> scheduler_task_;
  std::shared_ptr<ReplicationRegistry> registry_ = std::make_shared<ReplicationRegistry>();
  std::shared_ptr<FederationDirectoryReplicationBridge> bridge_;
  scheduler::SchedulerHandle scheduler_;
  dadur_base::async::watch::Sender<bool> stop_;
  dadur_base::async::AsyncMutex initiators_lock_;
  std::set<std::pair<std::string, EnvelopeKind>> initiators_;
  ReplicationRuntimeConfig settings_;
  mutable std::mutex members_lock_;
  std::map<std::pair<std::string, EnvelopeKind>, bool> member_pairs_;
};

}  // namespace dadur_edge::replication::runtime

namespace dadur_edge::replication {
using runtime::ReplicationPeer;
using runtime::ReplicationRuntime;
using runtime::ReplicationRuntimeConfig;
using runtime::ReplicationRuntimeError;
}  // namespace dadur_edge::replication
