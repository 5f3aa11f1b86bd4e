// The driver's node: the engine behind its lock, the interface entries to start, the two event
// channels to the owner, the per-interface maps, and once started a runtime of its own (one
// worker thread, "dadezaver-node") running the event loop, the interfaces and the RPC service.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/src/async/watch.hpp"
#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-std/src/config.hpp"
#include "dadezaver-std/src/error.hpp"
#include "dadezaver-std/src/interfaces/channel.hpp"
#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::driver {

using dadezaver_core::node::NodeCore;
using dadezaver_core::node::event::NodeEvent;
using dadezaver_core::transport::InterfaceId;
using dadezaver_core::transport::TickOutput;

// The engine behind its one lock; the owner, the event loop and the RPC service share it.
struct Engine {
  explicit Engine(NodeCore c) : core(std::move(c)) {}
  std::mutex mutex;
  NodeCore core;
};
using EngineHandle = std::shared_ptr<Engine>;

struct InterfaceStatusMap {
  std::mutex mutex;
  std::map<InterfaceId, bool> online;
};
struct ReadySignalMap {
  std::mutex mutex;
  std::map<InterfaceId, std::shared_ptr<interfaces::ReadySignal>> signals;
};

// The variant name of an event ("LinkEstablished"), as the drop logs show it.
std::string_view event_name(const NodeEvent& event);

// The sending side of the event channels, owned by the event loop.
class EventSink {
 public:
  EventSink(interfaces::Sender<NodeEvent> control, interfaces::Sender<NodeEvent> data, std::size_t control_capacity)
      : control_(std::move(control)), data_(std::move(data)), control_capacity_(control_capacity) {}

  void emit(NodeEvent event);
  void emit_control(NodeEvent event);
  void emit_data(NodeEvent event);
  // Reports dropped control events with one ControlPlaneOverflow when there is room.
  void flush_overflow();
  std::uint64_t pending_dropped() const { return pending_dropped_; }

 private:
  interfaces::Sender<NodeEvent> control_;
  interfaces::Sender<NodeEvent> data_;
  std::size_t control_capacity_;
  std::uint64_t pending_dropped_ = 0;
};

// The owner's side: control events always before data events.
class EventReceiver {
 public:
  EventReceiver(interfaces::Receiver<NodeEvent> control, interfaces::Receiver<NodeEvent> data)
      : control_(std::move(control)), data_(std::move(data)) {}
  // The next event; nothing once both channels are closed and empty.
  boost::asio::awaitable<std::optional<NodeEvent>> recv();
  // An event ready now, control first.
  std::optional<NodeEvent> try_recv();

 private:
  interfaces::Receiver<NodeEvent> control_;
  interfaces::Receiver<NodeEvent> data_;
  std::deque<NodeEvent> held_data_;  // taken while a control event won the same wait
};

// The event loop's own state between passes.
struct RetryState {
  std::map<InterfaceId, std::deque<dadur_base::Bytes>> retry_queues;
  std::set<InterfaceId> retry_warned;
  std::map<InterfaceId, std::size_t> retry_max_depth;
  std::map<InterfaceId, dadezaver_core::ifac::IfacConfig> ifac_configs;
};

inline constexpr std::size_t RETRY_QUEUE_LIMIT = 1024;
inline constexpr std::size_t RETRY_DEPTH_WARNING = 128;

void dispatch_output(TickOutput output, interfaces::InterfaceRegistry& registry, EventSink* sink,
                     const EngineHandle& engine, RetryState& state);
void drain_retry_queues(std::map<InterfaceId, std::deque<dadur_base::Bytes>>& retry_queues,
                        interfaces::InterfaceRegistry& registry, std::uint64_t now_ms);
std::optional<std::uint64_t> compute_retry_wake_deadline_ms(
    const std::map<InterfaceId, std::deque<dadur_base::Bytes>>& retry_queues,
    const interfaces::InterfaceRegistry& registry, std::uint64_t now_ms);
void push_interface_state(const interfaces::InterfaceRegistry& registry, const EngineHandle& engine);

struct NodeSettings {
  std::uint64_t flush_interval_secs = 3600;
  std::size_t control_channel_capacity = 256;
  std::size_t data_channel_capacity = 128;
  bool enable_events = true;
  std::optional<std::uint64_t> tcp_interface_option;
  // Largest request body a client may send after the handshake.
  std::size_t rpc_max_request_bytes = 1024 * 1024;
};

class DadezaverNode {
 public:
  // The engine must use dadezaver_std::storage::Storage when flushes are to write anything.
  // Capacities of 0 are refused ("control_channel_capacity must be at least 1").
  static std::expected<std::unique_ptr<DadezaverNode>, error::Error> create(
      NodeCore core, std::vector<config::InterfaceConfig> interface_configs, NodeSettings settings);
  ~DadezaverNode();
  DadezaverNode(const DadezaverNode&) = delete;
  DadezaverNode& operator=(const DadezaverNode&) = delete;

  // Builds the node's runtime, starts the interfaces and spawns the event loop. Synchronous;
  // call it from a plain thread.
  std::expected<void, error::Error> start();
  // Asks the event loop to stop; it flushes the storage once before it ends.
  void shutdown();
  // Waits (up to `timeout`) for the event loop to end after shutdown.
  bool wait_stopped(std::chrono::milliseconds timeout);
  bool is_running() const;

  std::expected<void, error::Error> announce_destination(const dadezaver_core::destination::DestinationHash& hash,
                                                         std::optional<dadur_base::Bytes> app_data);
  // Hands engine output made outside the loop to the loop (NotRunning when no loop takes it).
  std::expected<void, error::Error> submit(TickOutput output);

  void register_destination_at(dadezaver_core::destination::Destination destination);
  std::expected<void, error::Error> set_resource_strategy(const dadezaver_core::link::LinkId& link_id,
                                                          std::uint8_t strategy);
  // Opens a link; the output goes to the loop.
  std::expected<dadezaver_core::link::LinkId, error::Error> connect(
      const dadezaver_core::destination::DestinationHash& destination, const std::array<std::uint8_t, 32>& signing_key);
  std::expected<void, error::Error> close_link(const dadezaver_core::link::LinkId& link_id);
  // Identifies this node on an Active link it opened (LINKIDENTIFY); the packet goes out through
  // the loop.
  std::expected<void, error::Error> identify_link(const dadezaver_core::link::LinkId& link_id);
  // Answers a LinkRequest event: the link proof goes out through the loop.
  std::expected<void, error::Error> accept_link(const dadezaver_core::link::LinkId& link_id);
  std::expected<dadezaver_core::storage_types::Hash32, error::Error> send_resource(
      const dadezaver_core::link::LinkId& link_id, dadur_base::Bytes data);
  std::expected<void, error::Error> request_path(const dadezaver_core::destination::DestinationHash& destination);

  // Queries; each takes the engine lock once.
  std::uint64_t now_ms() const;
  dadezaver_core::storage_types::Hash16 identity_hash() const;
  bool remove_path(const dadezaver_core::storage_types::Hash16& destination);
  std::optional<dadezaver_core::storage_types::PathEntry> get_path_clone(
      const dadezaver_core::storage_types::Hash16& destination) const;
  std::size_t drop_all_paths_via(const dadezaver_core::storage_types::Hash16& transport_id);
  struct PathRecord {
    dadezaver_core::storage_types::Hash16 destination{};
    std::uint64_t expires_at = 0;
    InterfaceId interface = 0;
    std::uint8_t hops = 0;
    std::optional<dadezaver_core::storage_types::Hash16> next_hop;
  };
  std::vector<PathRecord> path_table_entries() const;
  std::vector<std::pair<dadezaver_core::storage_types::Hash16, dadezaver_core::storage_types::AnnounceRateEntry>>
  rate_table_entries() const;
  std::optional<dadezaver_core::identity::Identity> get_remote_identity(const dadezaver_core::link::LinkId& id) const;
  std::optional<std::uint32_t> link_negotiated_mtu(const dadezaver_core::link::LinkId& id) const;
  std::optional<std::size_t> link_mdu(const dadezaver_core::link::LinkId& id) const;

  // The owner takes the receiver once (before or after start).
  std::optional<EventReceiver> take_event_receiver();

  const EngineHandle& engine() const { return core_; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  const std::vector<config::InterfaceConfig>& interface_configs() const { return interface_configs_; }
  const std::shared_ptr<interfaces::InterfaceCountersMap>& interface_counters() const { return interface_counters_; }
  const std::shared_ptr<InterfaceStatusMap>& interface_online() const { return interface_online_; }
  const std::shared_ptr<ReadySignalMap>& ready_signals() const { return ready_signals_; }

  // Shared-instance names, set by the builder.
  std::optional<std::string> share_instance;
  std::optional<std::string> connect_to_shared_instance;
  std::array<std::uint8_t, 32> ifac_salt = config::DadezaverConfig::default_ifac_salt();

  struct Runtime;

 private:
  DadezaverNode(NodeCore core, std::vector<config::InterfaceConfig> interface_configs, NodeSettings settings);
  std::expected<interfaces::InterfaceRegistry, error::Error> initialize_interfaces(
      const interfaces::InterfaceIdCounter& next_id, const interfaces::NewInterfaceSender& registration,
      const interfaces::ReconnectSender& reconnect);

  EngineHandle core_;
  std::vector<config::InterfaceConfig> interface_configs_;
  std::optional<interfaces::Sender<NodeEvent>> control_tx_;
  std::optional<interfaces::Sender<NodeEvent>> data_tx_;
  std::optional<EventReceiver> event_receiver_;
  std::optional<dadur_base::async::watch::Sender<bool>> shutdown_tx_;
  interfaces::Sender<TickOutput> output_tx_;
  std::optional<dadur_base::async::watch::Receiver<std::size_t>> auto_interface_watch_;
  std::shared_ptr<ReadySignalMap> ready_signals_;
  std::shared_ptr<InterfaceStatusMap> interface_online_;
  std::shared_ptr<interfaces::InterfaceCountersMap> interface_counters_;
  std::unique_ptr<Runtime> runtime_;
  NodeSettings settings_;
  std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<std::atomic<bool>> loop_done_;
  std::optional<boost::asio::any_io_executor> executor_;
};

// The access-code settings of one entry: none without a network name or passphrase; an error
// text (the variant name) when they cannot be derived.
std::expected<std::optional<dadezaver_core::ifac::IfacConfig>, std::string> build_ifac_config(
    const config::InterfaceConfig& entry, const std::array<std::uint8_t, 32>& salt);

// The maximum data unit of a link with this MTU.
std::size_t mdu_for_mtu(std::uint32_t mtu);

}  // namespace dadezaver_std::driver
