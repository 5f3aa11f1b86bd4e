// Network events and the bus that publishes them: a path channel, a resource channel and an
// all-events channel, each a broadcast channel of the bus's capacity. Publishing never waits and
// never fails; an event nobody listens to, or one a lagging subscriber misses, is dropped.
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
std::string_view to_string(NetworkEventKind kind);

enum class Severity : std::uint8_t { Info, Warning, Error };
// "info", "warning", "error".
std::string_view to_string(Severity severity);

struct NetworkEvent {
  NetworkEventKind kind = NetworkEventKind::Lagged;
  std::chrono::system_clock::time_point timestamp;  // taken when the event is built
  Severity severity = Severity::Info;
  std::string message;
  std::optional<std::vector<std::uint8_t>> destination_hash;
  std::optional<std::uint32_t> hops;
  std::optional<std::string> transport_id;
  std::optional<std::string> peer_key_id;
  std::optional<std::string> resource_kind;
  std::optional<std::string> unit;
  std::optional<double> measurement;

  static NetworkEvent path(NetworkEventKind kind, std::vector<std::uint8_t> destination_hash, std::uint32_t hops,
                           std::string transport_id, std::string peer_key_id, Severity severity,
                           std::string message);
  // A ResourcePressure event.
  static NetworkEvent resource(std::string resource_kind, std::string unit, Severity severity, double measurement,
                               std::string message);
  // "trust short-circuit: sender {} scored {} below threshold {} (DADUREdge#48-B)", warning.
  static NetworkEvent trust_short_circuited(std::string sender_key_id, double score, double threshold);
};

class EventBus {
 public:
  static constexpr std::uint64_t kDefaultCapacity = 1024;

  explicit EventBus(std::uint64_t capacity);
  static EventBus with_capacity(std::uint64_t capacity) { return EventBus(capacity); }

  // Publish on the path (or resource) channel and on the all-events channel.
  void emit_path(const NetworkEvent& event);
  void emit_resource(const NetworkEvent& event);

  dadur_base::async::broadcast::Receiver<NetworkEvent> subscribe_path() const { return path_.subscribe(); }
  dadur_base::async::broadcast::Receiver<NetworkEvent> subscribe_resource() const { return resource_.subscribe(); }
  dadur_base::async::broadcast::Receiver<NetworkEvent> subscribe_all() const { return all_.subscribe(); }

  std::uint64_t capacity() const { return capacity_; }

 private:
  std::uint64_t capacity_;
  dadur_base::async::broadcast::Sender<NetworkEvent> path_;
  dadur_base::async::broadcast::Sender<NetworkEvent> resource_;
  dadur_base::async::broadcast::Sender<NetworkEvent> all_;
};

}  // namespace dadur_edge::events
