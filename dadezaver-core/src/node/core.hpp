// The node engine of the mesh stack. It owns the transport and everything the node keeps above
// it: registered local destinations, links and their bookkeeping, delivery receipts of link
// traffic, requests, the events waiting for the application and the periodic management
// announces. It performs no I/O and never waits: the driver calls one entry at a time (a
// received frame, the timer, an interface coming or going, an application operation) and
// carries out the TickOutput the entry returns.
//
// The engine is one class over abstract services (clock, storage, random source, see
// services.hpp), so it compiles once; NodeCoreBuilder (builder.hpp) makes one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/announce.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/src/node/event.hpp"
#include "dadezaver-core/src/node/link_management/link_management.hpp"
#include "dadezaver-core/src/node/request.hpp"
#include "dadezaver-core/src/node/send.hpp"
#include "dadezaver-core/src/node/services.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/src/traits.hpp"
#include "dadezaver-core/src/transport/transport.hpp"

namespace dadezaver_core::node {

inline constexpr std::string_view LOG_TARGET = "dadezaver_core::node";

// Largest advertised resource a node accepts on its links unless its builder says otherwise:
// 16 MiB. UINT64_MAX (no limit) only when set explicitly.
inline constexpr std::uint64_t DEFAULT_MAX_INCOMING_RESOURCE_SIZE = 16ull * 1024 * 1024;
// Management destinations are announced this long after the probe responder starts, then
// at this period.
inline constexpr std::uint64_t FIRST_MANAGEMENT_ANNOUNCE_DELAY_MS = 15'000;
inline constexpr std::uint64_t MANAGEMENT_ANNOUNCE_PERIOD_MS = 7'200'000;
// Announces are packed into a buffer of this size; a larger one is not sent.
inline constexpr std::size_t ANNOUNCE_BUFFER_LEN = 500;
// The probe responder's destination name.
inline constexpr std::string_view PROBE_APP_NAME = "dzvtransport";
inline constexpr std::string_view PROBE_ASPECT = "probe";

// The transport as the engine instantiates it.
using NodeTransport = transport::Transport<ClockHandle, StorageHandle>;

// The engine's random source: owns the source it was built with.
class RandomHandle final : public traits::RandomSource {
 public:
  explicit RandomHandle(std::unique_ptr<traits::RandomSource> inner) : inner_(std::move(inner)) {}
  void fill(std::span<std::uint8_t> buffer) override { inner_->fill(buffer); }
  traits::RandomSource& get() { return *inner_; }

 private:
  std::unique_ptr<traits::RandomSource> inner_;
};

class NodeCore {
 public:
  using DestinationHash = destination::DestinationHash;
  using LinkId = link::LinkId;
  using InterfaceId = transport::InterfaceId;
  using TickOutput = transport::TickOutput;
  // Answers true for a destination hash the node must not announce by itself.
  using DestinationFilter = std::function<bool(const DestinationHash&)>;

  // Use NodeCoreBuilder::build. Starts every table empty; no probe responder.
  NodeCore(transport::TransportConfig config, identity::Identity identity, std::unique_ptr<traits::RandomSource> rng,
           ClockHandle clock, StorageHandle storage, std::uint64_t max_incoming_resource_size);
  NodeCore(NodeCore&&) noexcept;
  NodeCore& operator=(NodeCore&&) noexcept;
  ~NodeCore();

  // ---- destinations and the probe responder ----
  void register_destination(destination::Destination destination);
  void enable_probe_responder();

  // ---- engine entries ----
  // One frame received on `iface`.
  TickOutput handle_packet(InterfaceId iface, dadur_base::ByteView data);
  // The closing step of every entry: handles the transport's events and hands out the actions,
  // the node events and the next deadline.
  TickOutput process_events_and_actions();
  // Everything due because time passed.
  TickOutput handle_timeout();
  // The earliest clock time at which handle_timeout has work, or nothing.
  std::optional<std::uint64_t> next_deadline() const;

  // ---- interfaces ----
  void set_interface_name(InterfaceId interface, std::string name);
  void set_interface_hw_mtu(InterfaceId interface, std::uint32_t mtu);
  TickOutput handle_interface_up();
  TickOutput handle_interface_down(InterfaceId interface);

  // ---- outbound operations ----
  TickOutput request_path(const DestinationHash& destination_hash);
  std::expected<TickOutput, announce::AnnounceError> announce_destination(
      const DestinationHash& destination_hash, std::optional<dadur_base::ByteView> app_data);

  // ---- timer steps (in the order handle_timeout runs them) ----
  void check_timeouts(std::uint64_t now_ms);
  void check_rtt_retry(std::uint64_t now_ms);
  void check_keepalives(std::uint64_t now_s);
  void check_stale_links(std::uint64_t now_s);
  void check_channel_timeouts(std::uint64_t now_ms);
  void check_resource_timeouts(std::uint64_t now_ms);
  void check_request_timeouts(std::uint64_t now_ms);
  void check_mgmt_announces(std::uint64_t now_ms);

  // ---- helpers ----
  std::uint64_t now_ms() const { return transport.clock().now_ms(); }
  StorageHandle& storage() { return transport.storage(); }
  const StorageHandle& storage() const { return transport.storage(); }
  // The node identity (also the transport identity).
  const identity::Identity& node_identity() const { return transport.identity(); }

  // Link management (defined in node/link_management/).
#include "dadezaver-core/src/node/link_management/node_core_members.inc"

  // ---- state ----
  NodeTransport transport;
  std::map<LinkId, link::Link> links;
  link_management::ReceiptTracker receipts;
  std::map<DestinationHash, destination::Destination> destinations;
  std::vector<event::NodeEvent> pending_events;
  std::vector<DestinationHash> management_destinations;
  std::optional<std::uint64_t> next_management_announce_ms;
  std::map<request::PathHash, request::RequestHandler> request_handlers;
  std::map<request::RequestId, request::PendingRequest> pending_requests;
  std::map<LinkId, std::uint8_t> link_retries;
  std::map<LinkId, LinkId> link_id_aliases;
  std::map<LinkId, LinkId> link_id_origins;
  std::uint64_t max_incoming_resource_size = DEFAULT_MAX_INCOMING_RESOURCE_SIZE;
  std::uint64_t rx_ring_drops = 0;
  std::uint64_t rx_ring_warned_at_ms = 0;
  RandomHandle rng;
  // None on a built node.
  DestinationFilter destination_filter;
  // Application data of each destination's last successful announce_destination; the node's
  // own announces of that destination (path responses, management and interface-up announces)
  // carry it too. A destination not announced yet has no entry.
  std::map<DestinationHash, dadur_base::Bytes> announce_app_data;

 private:
  void handle_transport_event(transport::TransportEvent& event);
  void handle_received_packet(transport::TransportEvent::Packet& event);
  void route_to_link_management(const packet::Packet& packet, const std::optional<transport::Hash32>& received_hash,
                                InterfaceId interface);
  // False when the packet was dropped (no such destination, or it does not decrypt).
  bool deliver_locally(const packet::Packet& packet, InterfaceId interface);
  void fresh_path_response(const DestinationHash& destination_hash);
  void apply_proof_strategy(const transport::TransportEvent::ProofRequested& event);
  void check_proof(const transport::TransportEvent::ProofReceived& event);
  void translate_link_ids(std::vector<event::NodeEvent>& events) const;
  // Application data the node's own announces of the destination carry (nothing before the
  // first announce_destination).
  std::optional<dadur_base::ByteView> own_announce_app_data(const DestinationHash& hash) const;
  bool filtered(const DestinationHash& hash) const;

  // Hashes of the data packets dropped in the current pass: their proof requests are not
  // answered (nobody proves a packet that was never delivered).
  std::vector<transport::Hash32> undelivered_;
};

}  // namespace dadezaver_core::node
