// The replication reconciler: keeps the running replication peers equal to the node's consent
// records. On a cadence (replication.reconcile_secs, read again at each tick; 0 means 30) and when
// woken by the peering route, it looks up each consent peer's key and converges the runtime on the
// peers whose keys the directory holds, each with kind Attestation. The first tick fires at once,
// missed ticks are skipped, and a stop wins over a due tick.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/src/async/notify.hpp"
#include "base/src/async/watch.hpp"
#include "edge/replication/runtime.hpp"
#include "node/config_reconcile.hpp"
#include "node/task.hpp"

namespace dadur_server::replication_reconcile {

// What a reconcile reads and changes.
class ReconcileTarget {
 public:
  enum class Lookup : std::uint8_t { Found, Missing };
  virtual ~ReconcileTarget() = default;
  // The consent peers, sorted and unique, or the listing's error text.
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> candidates() = 0;
  // Whether the directory holds the key, or the lookup's error text.
  virtual boost::asio::awaitable<std::expected<Lookup, std::string>> lookup(std::string key_id) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> set_peers(
      std::vector<dadur_edge::replication::ReplicationPeer> desired) = 0;
};

// The node's target: consent records and keys of the engine's directory, and the runtime.
std::shared_ptr<ReconcileTarget> engine_target(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                                               std::shared_ptr<dadur_edge::replication::ReplicationRuntime> runtime,
                                               std::string node_key_id);

// The admitted consent peers as desired pairs; unadmitted and failed lookups are left out with a
// warning. The failure of the consent listing is the error.
boost::asio::awaitable<std::expected<std::vector<dadur_edge::replication::ReplicationPeer>, std::string>> desired_peers(
    ReconcileTarget& target, bool at_boot);

boost::asio::awaitable<std::expected<void, std::string>> reconcile_once(ReconcileTarget& target);

JoinHandle spawn(const boost::asio::any_io_executor& executor, std::shared_ptr<ReconcileTarget> target,
                 dadur_base::async::watch::Receiver<config_reconcile::ResolvedConfig> config,
                 std::shared_ptr<dadur_base::async::Notify> wake, dadur_base::async::watch::Receiver<bool> stop);

}  // namespace dadur_server::replication_reconcile
