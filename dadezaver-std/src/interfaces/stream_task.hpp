// The connection task shared by TCP and local connections: HDLC-framed packets both ways on one
// byte stream. The reading side and the writing side run side by side, so neither waits for the
// other; when either ends, the other is stopped and the connection is dropped. The outgoing
// receiver is handed back, so a reconnecting client keeps the packets still queued in it.
// Private to this component's sources (pulls in Asio).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-core/src/framing/hdlc.hpp"
#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::interfaces::detail {

inline constexpr std::size_t STREAM_READ_BUFFER = 2000;
inline constexpr std::size_t STREAM_FRAME_BUFFER = 1000;
inline constexpr std::size_t STREAM_BATCH_LIMIT = 64 * 1024;

// What one stream connection is held to beyond its framing.
struct StreamLimits {
  // A frame whose first byte has arrived must end within this, or the connection is dropped.
  std::optional<std::chrono::milliseconds> frame_timeout;
  // Kept until the connection ends (a server's place for it among its connections).
  std::shared_ptr<void> place;
};

// `kind` is the word that starts every message ("TCP interface", "Local interface").
template <typename Socket>
boost::asio::awaitable<Receiver<OutgoingPacket>> stream_interface_task(Socket socket, std::string name,
                                                                        Sender<IncomingPacket> incoming,
                                                                        Receiver<OutgoingPacket> outgoing,
                                                                        std::shared_ptr<InterfaceCounters> counters,
                                                                        std::size_t max_frame_len, const char* target,
                                                                        const char* kind, StreamLimits limits = {}) {
  using boost::asio::experimental::as_tuple;
  using boost::asio::use_awaitable;
  namespace log = dadur_base::log;

  auto reader = [&]() -> boost::asio::awaitable<void> {
    dadezaver_core::framing::hdlc::Deframer deframer(max_frame_len);
    std::array<std::uint8_t, STREAM_READ_BUFFER> buffer{};
    std::uint64_t oversized_seen = 0;
    boost::asio::steady_timer frame_timer(socket.get_executor());
    std::chrono::steady_clock::time_point frame_started{};
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (limits.frame_timeout && deframer.pending_len() > 0) {
        // A frame has started: the rest of it must come before its deadline.
        using namespace boost::asio::experimental::awaitable_operators;
        frame_timer.expires_at(frame_started + *limits.frame_timeout);
        auto read = socket.async_read_some(boost::asio::buffer(buffer), as_tuple(use_awaitable));
        auto expiry = frame_timer.async_wait(as_tuple(use_awaitable));
        auto first = co_await (std::move(read) || std::move(expiry));
        if (first.index() == 1) {
          log::warn(target, fmt::format("{} {}: frame not finished within {} ms, dropping the connection", kind, name,
                                        limits.frame_timeout->count()));
          co_return;
        }
        std::tie(ec, n) = std::get<0>(first);
      } else {
        auto [read_ec, read_n] = co_await socket.async_read_some(boost::asio::buffer(buffer), as_tuple(use_awaitable));
        ec = read_ec;
        n = read_n;
      }
      if (ec == boost::asio::error::eof || (!ec && n == 0)) {
        log::debug(target, fmt::format("{} {} disconnected (EOF)", kind, name));
        co_return;
      }
      if (ec == boost::asio::error::operation_aborted) co_return;
      if (ec) {
        log::debug(target, fmt::format("{} {} read error: {}", kind, name, ec.message()));
        co_return;
      }
      counters->rx_bytes.fetch_add(n);
      const bool was_pending = deframer.pending_len() > 0;
      auto frames = deframer.process(dadur_base::ByteView(buffer.data(), n));
      // A frame that began in this chunk starts its deadline now.
      if (deframer.pending_len() > 0 && (!was_pending || !frames.empty())) frame_started = std::chrono::steady_clock::now();
      if (deframer.oversized() != oversized_seen) {
        oversized_seen = deframer.oversized();
        log::warn(target, fmt::format("{} {}: frame exceeds HW_MTU ({}), discarding", kind, name, max_frame_len));
      }
      for (auto& f : frames) {
        IncomingPacket packet{std::move(f.data)};
        const bool ok = co_await incoming.send(std::move(packet));
        if (!ok) co_return;
      }
    }
  };

  auto writer = [&]() -> boost::asio::awaitable<void> {
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> one;
    frame.reserve(STREAM_FRAME_BUFFER);
    for (;;) {
      auto packet = co_await outgoing.receive();
      if (!packet) {
        log::debug(target, fmt::format("{} {} outgoing channel closed", kind, name));
        co_return;
      }
      dadezaver_core::framing::hdlc::frame(packet->data, frame);
      // Packets already waiting go out in the same write, in order.
      while (frame.size() < STREAM_BATCH_LIMIT) {
        auto more = outgoing.try_receive();
        if (!more) break;
        dadezaver_core::framing::hdlc::frame(more->data, one);
        frame.insert(frame.end(), one.begin(), one.end());
      }
      auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(frame), as_tuple(use_awaitable));
      if (!ec && n != frame.size()) ec = boost::asio::error::make_error_code(boost::asio::error::eof);
      if (ec == boost::asio::error::operation_aborted) co_return;
      if (ec) {
        log::debug(target, fmt::format("{} {} write error: {}", kind, name, ec.message()));
        co_return;
      }
      counters->tx_bytes.fetch_add(frame.size());
    }
  };

  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = reader();
    auto w = writer();
    co_await (std::move(r) || std::move(w));
  }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
  incoming.reset();
  limits.place.reset();
  co_return std::move(outgoing);
}

}  // namespace dadezaver_std::interfaces::detail
