// The edge's transport interface: a transport sends signed envelope bytes to a peer and, while
// it listens, pushes every frame it receives into the edge's inbound channel.
//
// This header pulls in only <boost/asio/awaitable.hpp> (the coroutine return type); the channel
// behind `InboundSender` lives in edge/inbound_channel.hpp, which pulls in Boost.Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace dadur_edge {

// What a transport made of one send.
struct TransportSendOutcome {
  enum class Kind : std::uint8_t { Delivered, Rejected, Queued };

  Kind kind = Kind::Delivered;
  std::string reason;  // Rejected: the peer's refusal class, e.g. "rate_limited"
  std::string detail;  // Rejected: e.g. "HTTP 429"

  static TransportSendOutcome delivered() { return {Kind::Delivered, {}, {}}; }
  static TransportSendOutcome rejected(std::string reason, std::string detail) {
    return {Kind::Rejected, std::move(reason), std::move(detail)};
  }
  // The transport kept the envelope for store-and-forward delivery later.
  static TransportSendOutcome queued() { return {Kind::Queued, {}, {}}; }

  bool is_delivered() const { return kind == Kind::Delivered; }
  bool is_rejected() const { return kind == Kind::Rejected; }
  bool is_queued() const { return kind == Kind::Queued; }
};

// A failed send or listen.
class TransportError {
 public:
  enum class Kind : std::uint8_t { Unreachable, Timeout, Config, Io, BodyTooLarge, PeerBlackholed };

  static TransportError unreachable(std::string message);
  static TransportError timeout(std::chrono::nanoseconds after);
  static TransportError config(std::string message);
  static TransportError io(std::string message);
  static TransportError body_too_large(std::uint64_t size, std::uint64_t limit);
  // Each argument is already in debug form, e.g. "[1, 2, ...]", "Some(\"spam\")", "None".
  static TransportError peer_blackholed(std::string identity_hash_debug, std::string reason_debug,
                                        std::string until_debug);

  Kind kind() const { return kind_; }
  // The message of the unreachable, configuration and i/o kinds.
  const std::string& message() const { return message_; }
  std::chrono::nanoseconds timeout_after() const { return timeout_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }

  // The display text, e.g. "destination unreachable: ..." or "transport timeout after 5s".
  std::string to_string() const;
  // The error class used by metrics, reachability records, queue rows and logs: "unreachable",
  // "timeout", "config", "io", "body_too_large", "peer_blackholed".
  std::string_view error_class() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  Kind kind_ = Kind::Io;
  std::string message_;
  std::chrono::nanoseconds timeout_{0};
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  std::string identity_hash_;
  std::string reason_;
  std::string until_;
};

// One received frame.
struct InboundFrame {
  std::vector<std::uint8_t> bytes;               // the frame as received
  std::optional<std::string> peer;               // the sending peer's key id, when established
  std::string transport_id;                      // the id of the receiving transport
  std::chrono::system_clock::time_point received_at;  // when the transport received it (UTC)
};

namespace detail {
class InboundChannelState;
}

// One sender of the edge's inbound channel. `send` waits while the channel is full or while the
// bytes the edge holds have reached its frame byte budget, so a busy edge holds its transports
// back. Cheap to copy; every copy feeds the same channel.
class InboundSender {
 public:
  InboundSender() = default;
  explicit InboundSender(std::shared_ptr<detail::InboundChannelState> state);

  // Pushes one frame; gives false (and drops the frame) when the channel has closed, which
  // tells the listen task to stop.
  boost::asio::awaitable<bool> send(InboundFrame frame) const;
  bool is_closed() const;
  // Completes once the channel has closed (the edge is stopping): a listener can race its
  // accept loop against it.
  boost::asio::awaitable<void> wait_closed() const;

 private:
  std::shared_ptr<detail::InboundChannelState> state_;
};

// A transport of the edge; a shared, thread-safe object.
class Transport {
 public:
  virtual ~Transport() = default;

  // A fixed text naming the transport: "http" (HTTP and HTTPS) or "dadezaver-native". Used as
  // the medium of reachability records and the transport of queue rows, logs and metrics.
  virtual std::string id() const = 0;

  // Sends one signed envelope to the peer with that key id. The edge imposes no timeout.
  virtual boost::asio::awaitable<std::expected<TransportSendOutcome, TransportError>> send(
      std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) = 0;

  // Listens until the transport stops, pushing every received frame into `sender`. Completes
  // with success, or with the error that stopped it. A listener stops when `sender.send` gives
  // false (the edge is shutting down).
  virtual boost::asio::awaitable<std::expected<void, TransportError>> listen(InboundSender sender) = 0;
};

}  // namespace dadur_edge
