// Network events and the bus that publishes them. The bus has six broadcast channels of the
// same capacity: announces, links, interfaces, paths, resources and all. Each `emit_*` publishes
// on its named channel and on `all`; publishing never waits and never fails. An event nobody
// listens to is dropped; a subscriber that falls more than the capacity behind loses the oldest
// events and learns at its next receive how many it missed (RecvError::Kind::Lagged).
//
// Pulls in only <boost/asio/awaitable.hpp> (through the broadcast channel).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/async/broadcast.hpp"

namespace dadur_edge::events {

// Text forms are the names as written.
enum class NetworkEventKind : std::uint8_t {
  AnnounceReceived,
  AnnounceSent,
  PathDiscovered,
  PathLost,
  LinkEstablished,
  LinkDropped,
  TransportUp,
  TransportDown,
  KeyRotated,
  SignatureFailure,
  PolicyBlock,
  ResourcePressure,
  TrustShortCircuited,
  Lagged,
};
using EventKind = NetworkEventKind;
std::string_view to_string(NetworkEventKind kind);

enum class Severity : std::uint8_t { Info, Warning, Error };
using EventSeverity = Severity;
// "info", "warning", "error".
std::string_view to_string(Severity severity);

// The transport id the Dadezaver transport's events carry.
inline constexpr std::string_view DADEZAVER_NATIVE = "dadezaver-native";

// One event. Fields a constructor does not set are absent, never empty.
struct NetworkEvent {
  std::chrono::system_clock::time_point at;  // when the record was built (UTC)
  NetworkEventKind kind = NetworkEventKind::Lagged;
  Severity severity = Severity::Info;
  std::string message;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> transport_id;
  std::optional<std::string> aspect;
  std::optional<std::vector<std::uint8_t>> identity_hash;  // the announcing peer's 16-byte hash
  std::optional<std::vector<std::uint8_t>> app_data;
  std::optional<double> rssi_dbm;
  std::optional<double> snr_db;
  std::optional<std::vector<std::uint8_t>> link_id;
  std::optional<std::vector<std::uint8_t>> destination_hash;
  std::optional<std::uint32_t> hops;
  std::optional<std::string> resource_kind;
  std::optional<double> measurement;
  std::optional<std::string> unit;
  std::optional<std::uint64_t> lagged_count;

  // AnnounceReceived from the Dadezaver transport ("dadezaver-native").
  static NetworkEvent announce(std::optional<std::string> peer_key_id, std::vector<std::uint8_t> identity_hash,
                               std::vector<std::uint8_t> app_data, Severity severity, std::string message);
  static NetworkEvent path(NetworkEventKind kind, std::vector<std::uint8_t> destination_hash, std::uint32_t hops,
                           std::optional<std::string> transport_id, std::optional<std::string> peer_key_id,
                           Severity severity, std::string message);
  // A ResourcePressure event.
  static NetworkEvent resource(std::string resource_kind, std::string unit, Severity severity, double measurement,
                               std::string message);
  // Severity info whatever the kind.
  static NetworkEvent interface(NetworkEventKind kind, std::string transport_id, std::string message);
  // "trust short-circuit: sender scored {} below threshold {}", warning, on the resources channel.
  static NetworkEvent trust_short_circuited(std::string sender_key_id, double score, double threshold);

  friend bool operator==(const NetworkEvent&, const NetworkEvent&) = default;
};

using EventReceiver = dadur_base::async::broadcast::Receiver<NetworkEvent>;

class EventBus {
 public:
  static constexpr std::uint64_t kDefaultCapacity = 1024;

  // The channels hold at least one event: a capacity of 0 works as 1 (capacity() still says 0).
  explicit EventBus(std::uint64_t capacity);
  static EventBus with_capacity(std::uint64_t capacity) { return EventBus(capacity); }

  // Publish on the named channel and on `all`.
  void emit_announce(const NetworkEvent& event);
  void emit_link(const NetworkEvent& event);
  void emit_interface(const NetworkEvent& event);
  void emit_path(const NetworkEvent& event);
  void emit_resource(const NetworkEvent& event);

  // A receiver that sees every event published on the channel from now on.
  EventReceiver subscribe_announces() const { return announces_.subscribe(); }
  EventReceiver subscribe_link_events() const { return links_.subscribe(); }
  EventReceiver subscribe_interface_events() const { return interfaces_.subscribe(); }
  EventReceiver subscribe_path_events() const { return paths_.subscribe(); }
  EventReceiver subscribe_resource_events() const { return resources_.subscribe(); }
  EventReceiver subscribe_all() const { return all_.subscribe(); }
  // Shorter names kept for the edge's own callers.
  EventReceiver subscribe_path() const { return subscribe_path_events(); }
  EventReceiver subscribe_resource() const { return subscribe_resource_events(); }

  std::uint64_t capacity() const { return capacity_; }

 private:
  std::uint64_t capacity_;
  dadur_base::async::broadcast::Sender<NetworkEvent> announces_;
  dadur_base::async::broadcast::Sender<NetworkEvent> links_;
  dadur_base::async::broadcast::Sender<NetworkEvent> interfaces_;
  dadur_base::async::broadcast::Sender<NetworkEvent> paths_;
  dadur_base::async::broadcast::Sender<NetworkEvent> resources_;
  dadur_base::async::broadcast::Sender<NetworkEvent> all_;
};

}  // namespace dadur_edge::events
