// A small transport over loopback TCP for edge tests, with failure injection on the receiving
// side. A send opens one connection, writes the envelope as a frame (4-byte big-endian length,
// then the bytes) and reads one answer frame: "D" (delivered) or "R<reason>\n<detail>" (refused
// with that class). The listener pushes every accepted frame into the edge's inbound channel,
// unless a fault is injected:
//   Refuse  answers every frame with the given refusal class (the frame is dropped);
//   Stall   keeps the connection open and never answers (the sender times out);
//   Close   closes the connection without answering (the sender sees an i/o error).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/src/async/select.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/replication/registry.hpp"
#include "edge/transport.hpp"

namespace dadur_edge::loopback {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

class LoopbackTcpTransport : public Transport, public std::enable_shared_from_this<LoopbackTcpTransport> {
 public:
  enum class Fault : std::uint8_t { None, Refuse, Stall, Close };

  // Listens on `listen_port` of 127.0.0.1; sends to the ports of `peers` (key id to port).
  LoopbackTcpTransport(std::string id, std::uint16_t listen_port, std::map<std::string, std::uint16_t> peers,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : id_(std::move(id)), listen_port_(listen_port), peers_(std::move(peers)), timeout_(timeout) {}

  // What the listener does with the frames it receives from now on.
  void inject(Fault fault, std::string reason = {}, std::string detail = {}) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    reason_ = std::move(reason);
    detail_ = std::move(detail);
  }
  std::uint64_t frames_seen() const { return frames_seen_.load(); }
  // The key id this transport names as the sender of what it sends (none by default); the
  // receiving side reports it as the frame's peer.
  void identify_as(std::string key_id) {
    std::lock_guard lock(mutex_);
    self_id_ = std::move(key_id);
  }

  std::string id() const override { return id_; }

  awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination_key_id,
                                                                      std::vector<std::uint8_t> envelope_bytes) override {
    auto it = peers_.find(destination_key_id);
    if (it == peers_.end()) co_return std::unexpected(TransportError::unreachable("no loopback peer for " + destination_key_id));
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    std::optional<std::expected<TransportSendOutcome, TransportError>> outcome;
    asio::steady_timer timer(ex, timeout_);
    auto exchange = [&]() -> awaitable<void> {
      std::string hello = self_id();
      outcome = co_await exchange_on(socket, it->second, std::move(hello), std::move(envelope_bytes));
    };
    auto expire = [&]() -> awaitable<void> {
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Closing the socket ends the exchange's pending read or write at once.
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    const std::size_t which = co_await dadur_base::async::wait_any(dadur_base::async::branches(exchange, expire));
    boost::system::error_code ignored;
    socket.close(ignored);
    if (which == 1 || !outcome) {
      co_return std::unexpected(TransportError::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_)));
    }
    co_return std::move(*outcome);
  }

  awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), listen_port_);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(TransportError::io("loopback listen: " + ec.message()));
    // The edge closing its channel stops the accept loop.
    asio::co_spawn(
        ex,
        [sender, acceptor]() -> awaitable<void> {
          co_await sender.wait_closed();
          boost::system::error_code ignored;
          acceptor->close(ignored);
        },
        asio::detached);
    for (;;) {
      auto [accept_ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (accept_ec || sender.is_closed()) break;
      auto connection = std::make_shared<tcp::socket>(std::move(socket));
      asio::co_spawn(ex, self->serve(connection, sender), asio::detached);
    }
    co_return std::expected<void, TransportError>{};
  }

 private:
  static std::array<std::uint8_t, 4> length_prefix(std::size_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  }

  // One frame off the socket; none at the end of the stream or on an error.
  static awaitable<std::optional<std::vector<std::uint8_t>>> read_frame(tcp::socket& socket) {
    std::array<std::uint8_t, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    const std::size_t size = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                             (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
    std::vector<std::uint8_t> bytes(size);
    auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return std::nullopt;
    co_return bytes;
  }

  static awaitable<bool> write_frame(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
    const auto prefix = length_prefix(bytes.size());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(bytes)};
    auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  static awaitable<std::expected<TransportSendOutcome, TransportError>> exchange_on(tcp::socket& socket,
                                                                                    std::uint16_t port,
                                                                                    std::string hello,
                                                                                    std::vector<std::uint8_t> bytes) {
    const tcp::endpoint peer(asio::ip::address_v4::loopback(), port);
    auto [ec] = co_await socket.async_connect(peer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(TransportError::unreachable("loopback connect: " + ec.message()));
    // Each connection opens with the sender's key id (empty: anonymous).
    const std::vector<std::uint8_t> hello_bytes(hello.begin(), hello.end());
    const bool greeted = co_await write_frame(socket, hello_bytes);
    if (!greeted) co_return std::unexpected(TransportError::io("loopback write failed"));
    const bool written = co_await write_frame(socket, bytes);
    if (!written) co_return std::unexpected(TransportError::io("loopback write failed"));
    auto answer = co_await read_frame(socket);
    if (!answer || answer->empty()) co_return std::unexpected(TransportError::io("connection closed before an answer"));
    if ((*answer)[0] == 'D') co_return TransportSendOutcome::delivered();
    const std::string text(answer->begin() + 1, answer->end());
    const auto newline = text.find('\n');
    co_return TransportSendOutcome::rejected(text.substr(0, newline),
                                             newline == std::string::npos ? "" : text.substr(newline + 1));
  }

  // Waits until the peer closes the connection (it gives up on an answer).
  static awaitable<void> hold_open(tcp::socket& socket) {
    std::vector<std::uint8_t> rest(1);
    auto result = co_await socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    (void)result;
  }

  // The fault now in force, and the refusal answer that goes with it.
  std::pair<Fault, std::vector<std::uint8_t>> current_fault() {
    std::lock_guard lock(mutex_);
    const std::string reply = "R" + reason_ + "\n" + detail_;
    return {fault_, std::vector<std::uint8_t>(reply.begin(), reply.end())};
  }

  std::string self_id() {
    std::lock_guard lock(mutex_);
    return self_id_;
  }

  InboundFrame inbound_frame(std::vector<std::uint8_t> bytes, const std::optional<std::string>& peer) const {
    InboundFrame frame;
    frame.peer = peer;
    frame.bytes = std::move(bytes);
    frame.transport_id = id_;
    frame.received_at = std::chrono::system_clock::now();
    return frame;
  }

  awaitable<void> serve(std::shared_ptr<tcp::socket> socket, InboundSender sender) {
    auto self = shared_from_this();
    const std::vector<std::uint8_t> delivered(1, static_cast<std::uint8_t>('D'));
    auto hello = co_await read_frame(*socket);
    if (!hello) co_return;
    std::optional<std::string> peer;
    if (!hello->empty()) peer = std::string(hello->begin(), hello->end());
    for (;;) {
      auto frame = co_await read_frame(*socket);
      if (!frame) co_return;
      ++frames_seen_;
      auto fault = current_fault();
      if (fault.first == Fault::Close) {
        boost::system::error_code ignored;
        socket->close(ignored);
        co_return;
      }
      if (fault.first == Fault::Stall) {
        co_await hold_open(*socket);
        co_return;
      }
      if (fault.first == Fault::Refuse) {
        const bool ok = co_await write_frame(*socket, fault.second);
        if (!ok) co_return;
        continue;
      }
      const bool taken = co_await sender.send(inbound_frame(std::move(*frame), peer));
      if (!taken) co_return;
      const bool ok = co_await write_frame(*socket, delivered);
      if (!ok) co_return;
    }
  }

  std::string id_;
  std::uint16_t listen_port_;
  std::map<std::string, std::uint16_t> peers_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  Fault fault_ = Fault::None;
  std::string reason_, detail_;
  std::string self_id_;
  std::atomic<std::uint64_t> frames_seen_{0};
};

// A TCP port of 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Routes what a loopback transport received (its listener feeding `channel`) into a replication
// registry under the sender's key id, as the edge's run loop does, until the channel closes;
// counts the frames delivered to a coordinator. Frames without a sender are dropped.
inline awaitable<void> route_to_registry(std::shared_ptr<InboundChannel> channel,
                                         std::shared_ptr<replication::ReplicationRegistry> registry,
                                         std::shared_ptr<std::atomic<int>> delivered) {
  for (;;) {
    auto delivery = co_await channel->receive();
    if (!delivery) co_return;
    if (!delivery->frame.peer) continue;
    auto routed = co_await registry->route_inbound_bytes(*delivery->frame.peer, delivery->frame.bytes);
    if (routed && std::holds_alternative<replication::RouteOutcome::Delivered>(routed->value)) ++*delivered;
  }
}

}  // namespace dadur_edge::loopback
