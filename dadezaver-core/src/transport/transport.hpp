// The transport engine: learns paths from announces, keeps the routing tables, checks,
// deduplicates and dispatches every received frame, delivers what is local, relays what is
// not and routes proofs back. It performs no I/O: everything it wants sent becomes an Action,
// everything the node must learn a TransportEvent, both queued inside the transport.
//
// The class template's definitions live in transport_impl.hpp and are instantiated explicitly
// for the clock and storage combinations in use (transport.cpp for ManualClock + MemoryStorage).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/announce.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/ifac.hpp"
#include "dadezaver-core/src/node/event.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/src/storage_types.hpp"
#include "dadezaver-core/src/traits.hpp"

namespace dadezaver_core::transport {

using Hash16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view LOG_TARGET = "dadezaver_core::transport";
inline constexpr std::string_view ANNOUNCE_TRACE_TARGET = "dadezaver_core::transport::announce_trace";

// Fixed values of the periodic work.
inline constexpr std::uint64_t REVERSE_MAX_AGE_MS = 480'000;
inline constexpr std::uint64_t LINK_TIMEOUT_MS = 900'000;
inline constexpr std::uint64_t KNOWN_RATCHET_MAX_AGE_MS = 2'592'000'000;
inline constexpr std::uint64_t LOCAL_CLIENT_KNOWN_MAX_AGE_MS = 21'600'000;
inline constexpr std::uint64_t PATH_REQUEST_SPACING_MS = 20'000;
inline constexpr std::uint64_t DISCOVERY_RETRY_SPACING_MS = 5'000;
inline constexpr std::uint64_t DISCOVERY_LIFETIME_MS = 30'000;
inline constexpr std::uint64_t PATH_RESPONSE_DELAY_MS = 400;
inline constexpr std::uint64_t LOCAL_CLIENT_REBROADCAST_DELAY_MS = 250;
inline constexpr std::uint64_t PATH_TABLE_TRACE_SPACING_MS = 10'000;
inline constexpr std::size_t ANNOUNCE_TIMES_KEPT = 6;
inline constexpr std::size_t CAPPED_ANNOUNCE_MAX_LEN = 500;

// Display of an interface in log texts: its registered name, else "iface:{number}".
struct IfaceName {
  const std::map<InterfaceId, std::string>* names = nullptr;
  InterfaceId id = 0;
  std::string to_string() const;
};

struct TransportConfig {
  std::optional<std::uint64_t> announce_rate_target_ms;
  std::uint64_t path_lifetime_secs = 604'800;
  std::uint64_t announce_echo_window_ms = 2'000;
  std::uint64_t announce_rate_penalty_ms = 0;
  std::uint64_t max_queued_announces = 16'384;
  std::uint64_t max_random_blobs = 64;
  bool enable_transport = false;
  std::uint8_t max_hops = 128;
  std::uint8_t announce_rate_grace = 0;
};

class TransportError {
 public:
  enum class Kind : std::uint8_t { NoPath, PacingDelay, PacketFormat, AnnounceFailure };

  static TransportError no_path() { return TransportError(Kind::NoPath); }
  static TransportError pacing_delay(std::uint64_t ready_at_ms) {
    TransportError e(Kind::PacingDelay);
    e.ready_at_ms_ = ready_at_ms;
    return e;
  }
  static TransportError packet_format(packet::PacketError p) {
    TransportError e(Kind::PacketFormat);
    e.packet_error_ = p;
    return e;
  }
  static TransportError announce_failure(announce::AnnounceError a) {
    TransportError e(Kind::AnnounceFailure);
    e.announce_error_ = a;
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint64_t ready_at_ms() const { return ready_at_ms_; }
  packet::PacketError packet_error() const { return packet_error_; }
  announce::AnnounceError announce_error() const { return announce_error_; }
  std::string to_string() const;
  bool operator==(const TransportError&) const = default;

 private:
  explicit TransportError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t ready_at_ms_ = 0;
  packet::PacketError packet_error_ = packet::PacketError::TooShort;
  announce::AnnounceError announce_error_ = announce::AnnounceError::PayloadTooShort;
};

using TransportResult = std::expected<void, TransportError>;

// An instruction for the driver.
struct Action {
  struct SendPacket {
    InterfaceId interface = 0;
    dadur_base::Bytes data;
  };
  struct Broadcast {
    dadur_base::Bytes data;
    std::optional<InterfaceId> exclude;
  };
  std::variant<SendPacket, Broadcast> value;
};

// What the transport reports to the node engine.
struct TransportEvent {
  struct AnnounceReceived {
    announce::ReceivedAnnounce announce;
    InterfaceId interface_index = 0;
  };
  struct Packet {
    std::unique_ptr<packet::Packet> packet;
    Hash16 destination_hash{};
    InterfaceId interface_index = 0;
    std::optional<Hash32> packet_hash;
  };
  struct PathFound {
    Hash16 destination_hash{};
    InterfaceId interface_index = 0;
    std::uint8_t hops = 0;
  };
  struct PathLost {
    Hash16 destination_hash{};
  };
  struct PathRequest {
    Hash16 destination_hash{};
    InterfaceId interface_index = 0;
  };
  struct InterfaceDown {
    InterfaceId interface_index = 0;
  };
  struct ProofRequested {
    Hash32 packet_hash{};
    Hash16 destination_hash{};
    InterfaceId interface_index = 0;
  };
  struct ProofReceived {
    dadur_base::Bytes proof;
    Hash16 receipt_hash{};
    Hash16 destination_hash{};
    Hash32 packet_hash{};
  };
  struct ReceiptTimeout {
    Hash16 receipt_hash{};
  };
  std::variant<AnnounceReceived, Packet, PathFound, PathLost, PathRequest, InterfaceDown, ProofRequested,
               ProofReceived, ReceiptTimeout>
      value;
};

// The result of every node engine entry.
struct TickOutput {
  std::optional<std::uint64_t> next_deadline_ms;
  std::vector<Action> actions;
  std::vector<node::event::NodeEvent> events;
};

// A send that an interface refused for lack of room; the driver retries it.
struct SendRetry {
  InterfaceId interface = 0;
  dadur_base::Bytes data;
};

struct InterfaceStatEntry {
  std::string name;
  InterfaceId id = 0;
  double incoming_announce_frequency = 0;
  double outgoing_announce_frequency = 0;
  bool is_local_client = false;
};

struct QueuedAnnounce {
  dadur_base::Bytes packet;
  std::uint64_t queued_at = 0;
  std::uint8_t hops = 0;
};

// Announce airtime cap of one interface with the announces waiting for its allowance.
struct InterfaceAnnounceCap {
  std::deque<QueuedAnnounce> queue;
  std::uint64_t next_send_at = 0;
  std::uint32_t bitrate_bps = 0;
  std::uint32_t cap_percent = 0;
  // Milliseconds of announce allowance an L-byte packet uses.
  std::uint64_t allowance_ms(std::size_t len) const;
};

struct DispatchResult {
  std::vector<SendRetry> retries;
  std::vector<std::pair<InterfaceId, bool>> failures;  // (interface, closed)
};

namespace detail {
// The frame as interface `id` must carry it: nothing when the interface has no access code,
// else the coded frame, or an empty one when coding failed (logged).
std::optional<dadur_base::Bytes> coded_frame(InterfaceId id, dadur_base::ByteView data,
                                             const std::map<InterfaceId, ifac::IfacConfig>& ifac_configs);
template <typename T>
decltype(auto) handle_ref(T& x) {
  if constexpr (requires { *x; }) {
    return *x;
  } else {
    return (x);
  }
}
template <typename H>
bool push_frame(H& handle, dadur_base::ByteView data, bool priority, bool& closed) {
  const auto outcome = handle.try_send_prioritized(data, priority);
  using Outcome = decltype(outcome);
  if (outcome == Outcome::Sent) return true;
  closed = !(outcome == Outcome::Busy);
  return false;
}
}  // namespace detail

// Carries the actions out in order on the interfaces (a range of handles, or of pointers to
// them, each with id() and try_send_prioritized answering Sent, Busy or anything else for a
// closed interface), applying each interface's access code.
template <typename Handles>
DispatchResult dispatch_actions(Handles&& interfaces, std::vector<Action> actions,
                                const std::map<InterfaceId, ifac::IfacConfig>& ifac_configs) {
  DispatchResult result;
  for (auto& action : actions) {
    if (auto* send = std::get_if<Action::SendPacket>(&action.value)) {
      dadur_base::Bytes data = std::move(send->data);
      if (auto coded = detail::coded_frame(send->interface, data, ifac_configs)) {
        if (coded->empty()) continue;
        data = std::move(*coded);
      }
      for (auto& entry : interfaces) {
        auto& h = detail::handle_ref(entry);
        if (static_cast<InterfaceId>(h.id()) != send->interface) continue;
        bool closed = false;
        if (!detail::push_frame(h, data, true, closed)) {
          result.failures.emplace_back(send->interface, closed);
          if (!closed) result.retries.push_back(SendRetry{send->interface, std::move(data)});
        }
        break;
      }
    } else if (auto* bc = std::get_if<Action::Broadcast>(&action.value)) {
      for (auto& entry : interfaces) {
        auto& h = detail::handle_ref(entry);
        const InterfaceId id = static_cast<InterfaceId>(h.id());
        if (bc->exclude && *bc->exclude == id) continue;
        auto coded = detail::coded_frame(id, bc->data, ifac_configs);
        if (coded && coded->empty()) continue;
        bool closed = false;
        if (!detail::push_frame(h, coded ? dadur_base::ByteView(*coded) : dadur_base::ByteView(bc->data), false, closed))
          result.failures.emplace_back(id, closed);
      }
    }
  }
  return result;
}

// The control destinations "dzvtransport.path.request" and "dzvtransport.tunnel.synthesize".
Hash16 path_request_destination_hash();
Hash16 tunnel_synthesize_destination_hash();

template <traits::Clock C, traits::Storage S>
class Transport {
 public:
  Transport(TransportConfig config, C clock, S storage, identity::Identity identity);

  // Intake of one received frame (access code included).
  TransportResult process_incoming(InterfaceId interface, dadur_base::ByteView bytes);

  // Periodic work and its deadline.
  void poll();
  std::optional<std::uint64_t> next_deadline() const;

  // Path requests and discovery.
  TransportResult request_path(const Hash16& destination, std::optional<InterfaceId> interface,
                               const std::array<std::uint8_t, 16>& tag);
  void retry_pending_discoveries(traits::RandomSource& rng);
  void send_discovery_path_response(const Hash16& destination, std::uint8_t hops, dadur_base::ByteView announce);
  void mark_path_unknown_state(const Hash16& destination);
  bool expire_path(const Hash16& destination);
  std::size_t drop_all_paths_via(const Hash16& transport_id);

  // Announce pacing.
  bool check_announce_rate(const Hash16& destination, std::uint64_t now);
  std::uint64_t announce_jitter_max_ms() const;
  std::uint64_t deterministic_jitter_ms(const Hash16& destination, std::uint64_t maximum) const;
  void record_incoming_announce(InterfaceId interface);
  void remove_announce_freq_tracking(InterfaceId interface);

  // Send paths.
  TransportResult send_on_interface(InterfaceId interface, dadur_base::ByteView bytes);
  void send_on_all_interfaces(dadur_base::ByteView bytes);
  void send_on_all_interfaces_except(InterfaceId interface, dadur_base::ByteView bytes);
  TransportResult send_packet_on_interface(InterfaceId interface, const packet::Packet& packet);
  TransportResult forward_on_interface_from(InterfaceId target, InterfaceId source, packet::Packet packet);
  TransportResult send_to_destination(const Hash16& destination, dadur_base::ByteView bytes);
  TransportResult send_proof(const Hash32& packet_hash, const Hash16& destination, const identity::Identity& identity,
                             bool use_given_interface, InterfaceId interface);

  std::vector<InterfaceStatEntry> interface_stats() const;

  // Packet-type handlers (called by process_incoming).
  TransportResult handle_announce(packet::Packet packet, InterfaceId interface, dadur_base::ByteView raw);
  TransportResult handle_data(packet::Packet packet, InterfaceId interface, const Hash32& packet_hash,
                              const Hash16& truncated_hash);
  TransportResult handle_path_request(packet::Packet packet, InterfaceId interface);
  TransportResult handle_link_request(packet::Packet packet, InterfaceId interface, dadur_base::ByteView frame,
                                      const Hash32& packet_hash, const Hash16& truncated_hash);
  TransportResult handle_proof(packet::Packet packet, InterfaceId interface, const Hash32& packet_hash);

  std::vector<Action> take_actions() { return std::exchange(actions, {}); }
  std::vector<TransportEvent> take_events() { return std::exchange(events, {}); }

  IfaceName iface_name(InterfaceId id) const { return IfaceName{&interface_names, id}; }
  const TransportConfig& config() const { return config_; }
  S& storage() { return storage_; }
  const S& storage() const { return storage_; }
  const C& clock() const { return clock_; }
  const identity::Identity& identity() const { return identity_; }
  const Hash16& transport_id() const { return transport_id_; }

  // State the node engine and the driver read and fill.
  std::vector<TransportEvent> events;
  std::vector<Action> actions;
  storage_types::HashSet local_destinations;
  std::set<InterfaceId> local_client_interfaces;
  std::map<InterfaceId, ifac::IfacConfig> ifac_configs;
  std::map<InterfaceId, std::string> interface_names;
  std::map<InterfaceId, std::uint32_t> interface_hw_mtus;
  std::map<InterfaceId, std::uint64_t> interface_ready_at;
  std::map<InterfaceId, std::uint64_t> interface_airtime_ms;
  std::map<InterfaceId, InterfaceAnnounceCap> interface_announce_caps;
  std::map<InterfaceId, std::deque<std::uint64_t>> incoming_announce_times;
  std::map<InterfaceId, std::deque<std::uint64_t>> outgoing_announce_times;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_forwarded = 0;
  std::uint64_t packets_dropped = 0;
  std::uint64_t announces_accepted = 0;
  std::uint64_t last_path_table_trace_at = 0;
  std::uint64_t last_discovery_retry_at = 0;
  Hash16 path_request_hash{};
  Hash16 tunnel_synthesize_hash{};

 private:
  struct DueAnnounce {
    dadur_base::Bytes packet;
    Hash16 key{};
    InterfaceId received_from = 0;
    bool is_path_response = false;
    std::uint8_t hops = 0;
    std::optional<InterfaceId> target_interface;
  };
  void poll_announces(std::uint64_t now);
  void emit_due_announce(const DueAnnounce& due, std::uint64_t now);
  void reschedule_announce(const Hash16& key, std::uint64_t now);
  void release_capped_announces(std::uint64_t now);
  void rediscover_expired_links(std::uint64_t now);
  void trace_path_table(std::uint64_t now);
  void push_outgoing_announce_time(InterfaceId interface, std::uint64_t t);
  void refresh_path(const Hash16& destination, std::uint64_t now);
  void store_deferred_path_response(const Hash16& destination, InterfaceId interface, dadur_base::Bytes cached,
                                    std::uint8_t hops, std::uint64_t now);
  std::optional<dadur_base::Bytes> build_path_request(const Hash16& destination,
                                                      const std::array<std::uint8_t, 16>& tag, bool with_transport_id,
                                                      packet::PacketError* error) const;

  TransportConfig config_;
  C clock_;
  S storage_;
  identity::Identity identity_;
  Hash16 transport_id_{};
};

}  // namespace dadezaver_core::transport

template <>
struct fmt::formatter<dadezaver_core::transport::IfaceName> : fmt::formatter<std::string> {
  auto format(const dadezaver_core::transport::IfaceName& n, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(n.to_string(), ctx);
  }
};
