// The node's runtime settings as one typed snapshot: thirteen `config:v1` keys, each with its
// built-in default and its acceptance rule. A value of the wrong kind, out of range or blank gives
// the default; one key never affects another.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/notify.hpp"
#include "base/src/async/watch.hpp"
#include "node/graph_config.hpp"
#include "node/task.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_server::config_reconcile {

inline constexpr std::string_view LOG_TARGET = "dadur_server::config_reconcile";

struct ResolvedConfig {
  bool transport_node = true;                      // transport.node (at boot)
  bool store_and_forward = true;                   // transport.store_and_forward (at boot)
  std::uint64_t scorer_cadence_secs = 3600;        // scorer.cadence_secs (hot)
  std::int64_t scorer_window = 500;                // scorer.window (hot)
  std::uint32_t scorer_sample_gate = 20;           // scorer.sample_gate (hot)
  double scorer_target_n_eff = 8.0;                // scorer.target_n_eff (hot)
  std::uint64_t replication_reconcile_secs = 30;   // replication.reconcile_secs (hot)
  std::string mode = "server";                     // mode (at boot)
  std::string listen_addr = "0.0.0.0:4242";        // net.listen_addr (at boot)
  std::vector<std::string> bootstrap_peers;        // net.bootstrap_peers (at boot)
  std::string node_alias;                          // node.alias (published)
  std::vector<std::string> admin_key_ids;          // auth.admin_key_ids (published)
  std::string oauth_callback_base_url;             // auth.oauth_callback_base_url (published)
  std::optional<std::string> transport_hint;       // node.transport_hint: where claims reach this node (read at start)

  bool operator==(const ResolvedConfig&) const = default;

  // "ResolvedConfig { transport_node: true, …, oauth_callback_base_url: \"\" }".
  std::string debug_string() const;
};

// The current value of a key: a failure (its text), nothing, or the value.
using CurrentValue = std::function<std::expected<std::optional<graph_config::ConfigValue>, std::string>(std::string_view key)>;

// Reads the thirteen keys in their fixed order through `current` and applies each acceptance
// rule. Never fails: a failing read keeps that key's default, without a log.
ResolvedConfig resolve_with(const CurrentValue& current);

// The snapshot of the node's current entries: one listing of the live rows, then the thirteen
// keys read from it as `resolve_with` reads them. Never fails: a failing listing gives the
// defaults.
boost::asio::awaitable<ResolvedConfig> resolve(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                                               std::string key_id);

// The fixed period of the reconciler.
inline constexpr unsigned RECONCILE_PERIOD_SECS = 30;

// Starts the reconciler: a pass at once, then one every 30 seconds and one after each nudge;
// the snapshot is republished only when it changed. Ends when the shutdown channel holds true or
// loses its sender.
JoinHandle spawn(const boost::asio::any_io_executor& executor,
                 std::shared_ptr<const dadur_persist::engine::Engine> engine, std::string key_id,
                 std::shared_ptr<dadur_base::async::Notify> reconcile_nudge,
                 dadur_base::async::watch::Receiver<bool> shutdown,
                 dadur_base::async::watch::Sender<ResolvedConfig> config_tx);

}  // namespace dadur_server::config_reconcile
