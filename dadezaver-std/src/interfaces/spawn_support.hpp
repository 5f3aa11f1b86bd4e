// What the TCP, UDP and local interfaces share when they start one: the error conversion, the
// capacity check, the channel pair + counters + handle set-up around the task that serves the
// connection, the HDLC stream connection itself, and the watch that ends a server's accept loop
// once the driver's new-interface receiver is gone.
// Private to this component's sources (pulls in Asio).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-std/src/interfaces/interfaces.hpp"
#include "dadezaver-std/src/interfaces/stream_task.hpp"

namespace dadezaver_std::interfaces::detail {

inline IoError io_error(const boost::system::error_code& ec, std::string context = {}) {
  return IoError{std::error_code(ec.value(), std::system_category()), std::move(context)};
}

// Channels of capacity 0 cannot carry anything: refused before anything starts.
inline std::expected<void, IoError> check_capacity(std::size_t capacity) {
  if (capacity == 0)
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                   "channel capacity must be at least 1, got 0"});
  return {};
}

// Makes the channel pair and the counters, starts `make_task(incoming_tx, outgoing_rx,
// counters)` on the executor and returns the handle the driver keeps.
template <typename MakeTask>
std::expected<InterfaceHandle, IoError> spawn_with_channels(const boost::asio::any_io_executor& executor,
                                                            InterfaceInfo info, std::size_t capacity,
                                                            std::shared_ptr<ReadySignal> ready, MakeTask make_task) {
  auto channels = make_interface_channels(capacity);
  if (!channels) return std::unexpected(channels.error());
  auto counters = std::make_shared<InterfaceCounters>();
  auto task = make_task(std::move(channels->incoming_tx), std::move(channels->outgoing_rx), counters);
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  return InterfaceHandle(std::move(info), std::move(channels->incoming_rx), std::move(channels->outgoing_tx),
                         std::move(counters), std::move(ready));
}

template <typename Socket>
boost::asio::awaitable<void> run_stream_connection(Socket socket, std::string name, Sender<IncomingPacket> incoming,
                                                   Receiver<OutgoingPacket> outgoing,
                                                   std::shared_ptr<InterfaceCounters> counters, std::size_t max_frame_len,
                                                   const char* target, const char* kind, StreamLimits limits) {
  auto rx = co_await stream_interface_task(std::move(socket), std::move(name), std::move(incoming), std::move(outgoing),
                                           std::move(counters), max_frame_len, target, kind, std::move(limits));
  rx.close();
}

// One accepted (or connected) byte stream as an interface that is ready at once.
template <typename Socket>
std::expected<InterfaceHandle, IoError> spawn_stream_interface(const boost::asio::any_io_executor& executor,
                                                               InterfaceInfo info, Socket socket, std::size_t capacity,
                                                               std::size_t max_frame_len, const char* target,
                                                               const char* kind, StreamLimits limits = {}) {
  std::string name = info.name;
  auto make = [&](Sender<IncomingPacket> incoming, Receiver<OutgoingPacket> outgoing,
                  std::shared_ptr<InterfaceCounters> counters) {
    return run_stream_connection(std::move(socket), std::move(name), std::move(incoming), std::move(outgoing),
                                 std::move(counters), max_frame_len, target, kind, std::move(limits));
  };
  return spawn_with_channels(executor, std::move(info), capacity, ReadySignal::ready_immediate(), make);
}

// Ends once the driver's new-interface receiver is gone (checked every 100 ms), so an accept
// loop raced against it stops even while no connection arrives.
inline boost::asio::awaitable<void> watch_new_interface_channel(NewInterfaceSender probe, const char* target,
                                                                std::string farewell) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (!probe.is_closed()) {
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
  }
  dadur_base::log::debug(target, farewell);
}

}  // namespace dadezaver_std::interfaces::detail
