// One replication session bound to one peer and one kind: its bounded inbound queue (filled by
// the registry from the edge's inbound loop), the provider and applier over the directory, and
// the transport its frames leave on. The scheduler drives it step by step.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/mutex.hpp"
#include "edge/replication/channel.hpp"
#include "edge/replication/protocol.hpp"
#include "edge/replication/session.hpp"
#include "edge/replication/summary.hpp"
#include "edge/transport.hpp"

namespace dadur_edge::replication::coordinator {

inline constexpr std::size_t INBOUND_CAPACITY = 8;

struct CoordinatorError {
  struct TransportFailed {
    TransportError error;
  };
  struct Decode {
    ProtocolError error;
  };
  struct NoRoundInProgress {};
  std::variant<TransportFailed, Decode, NoRoundInProgress> value;

  // "transport: …", "replication protocol decode: …" or
  // "no round in progress — late or mis-routed inbound message".
  std::string to_string() const;
};

struct DriveStep {
  struct Send {
    std::vector<ReplicationMessage> messages;
  };
  struct Refused {};
  std::variant<Send, session::Applied, Refused> value;
};

class ReplicationCoordinator {
 public:
  ReplicationCoordinator(std::string peer, EnvelopeKind kind, std::shared_ptr<summary::StateProvider> provider,
                         std::shared_ptr<summary::StateApplier> applier, std::shared_ptr<Transport> transport,
                         bool responder);

  const std::string& peer() const { return peer_; }
  EnvelopeKind kind() const { return kind_; }
  bool responder() const { return responder_; }

  // Queues the message without waiting; NoRoundInProgress when 8 are waiting or the queue is
  // closed (the message is dropped).
  std::expected<void, CoordinatorError> deliver_inbound(ReplicationMessage message);
  // The next queued message; none once the queue is closed. No time limit of its own.
  boost::asio::awaitable<std::optional<ReplicationMessage>> recv_inbound();
  // Opens a round (no message) or answers one inbound message.
  boost::asio::awaitable<DriveStep> drive_round_step(std::optional<ReplicationMessage> inbound);
  // Frames the message at its kind's version and sends it to the peer.
  boost::asio::awaitable<std::expected<void, CoordinatorError>> send_message(const ReplicationMessage& message);

  // Closes the inbound queue: queued messages are dropped, a waiting receiver gets none.
  void close_inbound() { inbound_.close(); }

  // Test access to the session's round state (taken under the session lock).
  boost::asio::awaitable<std::optional<std::uint64_t>> session_expected();

 private:
  std::string peer_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<summary::StateProvider> provider_;
  std::shared_ptr<summary::StateApplier> applier_;
  dadur_base::async::AsyncMutex applier_lock_;
  BoundedChannel<ReplicationMessage> inbound_{INBOUND_CAPACITY};
  session::Session session_;
  dadur_base::async::AsyncMutex session_lock_;
  dadur_base::async::AsyncMutex receiver_lock_;
  bool responder_;
  EnvelopeKind kind_;
};

}  // namespace dadur_edge::replication::coordinator

namespace dadur_edge::replication {
using coordinator::CoordinatorError;
using coordinator::DriveStep;
using coordinator::ReplicationCoordinator;
}  // namespace dadur_edge::replication
