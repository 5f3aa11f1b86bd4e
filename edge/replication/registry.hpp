// (peer, kind) → the coordinator replicating that kind with that peer, and the routing of
// inbound payloads: a replication frame goes to its coordinator's queue, anything else back to
// the edge as an envelope.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/mutex.hpp"
#include "edge/replication/coordinator.hpp"
#include "edge/replication/protocol.hpp"

namespace dadur_edge::replication::registry {

struct RegistryError {
  struct InboundFull {
    std::string peer;
    EnvelopeKind kind;
  };
  struct Protocol {
    CoordinatorError error;
  };
  std::variant<InboundFull, Protocol> value;

  // "coordinator inbound channel full for peer=P kind=Family" or "replication protocol error: …".
  std::string to_string() const;
};

struct RouteOutcome {
  struct Delivered {};
  struct NotReplication {};
  struct NoCoordinator {
    EnvelopeKind kind;
  };
  std::variant<Delivered, NotReplication, NoCoordinator> value;
};

class ReplicationRegistry {
 public:
  // Stores the coordinator under (peer, kind), replacing any stored there.
  boost::asio::awaitable<void> register_(std::string peer, EnvelopeKind kind,
                                         std::shared_ptr<ReplicationCoordinator> coordinator);
  boost::asio::awaitable<void> deregister(std::string peer, EnvelopeKind kind);
  boost::asio::awaitable<std::shared_ptr<ReplicationCoordinator>> get(std::string peer, EnvelopeKind kind);
  boost::asio::awaitable<std::size_t> len();

  boost::asio::awaitable<std::expected<RouteOutcome, RegistryError>> route_inbound_bytes(
      std::string peer, std::span<const std::uint8_t> payload);

 private:
  dadur_base::async::AsyncRwLock lock_;
  std::map<std::pair<std::string, EnvelopeKind>, std::shared_ptr<ReplicationCoordinator>> coordinators_;
};

}  // namespace dadur_edge::replication::registry

namespace dadur_edge::replication {
using registry::RegistryError;
using registry::ReplicationRegistry;
using registry::RouteOutcome;
}  // namespace dadur_edge::replication
