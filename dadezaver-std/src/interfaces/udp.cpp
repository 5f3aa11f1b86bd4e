#include "dadezaver-std/src/interfaces/udp.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-std/src/interfaces/spawn_support.hpp"

namespace dadezaver_std::interfaces::udp {

namespace {

constexpr const char* TARGET = "dadezaver_std::interfaces::udp";
namespace log = dadur_base::log;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;
using boost::asio::ip::udp;

awaitable<void> udp_task(std::shared_ptr<udp::socket> socket, udp::endpoint forward, std::string name,
                         Sender<IncomingPacket> incoming, Receiver<OutgoingPacket> outgoing,
                         std::shared_ptr<InterfaceCounters> counters) {
  auto receiving = [&]() -> awaitable<void> {
    std::array<std::uint8_t, HW_MTU> buffer{};
    for (;;) {
      udp::endpoint sender;
      auto [ec, n] = co_await socket->async_receive_from(boost::asio::buffer(buffer), sender, as_tuple(use_awaitable));
      // A datagram longer than the buffer leaves its first bytes in it.
      if (ec == boost::asio::error::message_size) {
        ec = {};
        n = buffer.size();
      }
      if (ec == boost::asio::error::operation_aborted) co_return;
      if (ec) {
        log::warn(TARGET, fmt::format("UDP {} recv error: {}", name, ec.message()));
        co_return;
      }
      if (n == 0) continue;
      counters->rx_bytes.fetch_add(n);
      IncomingPacket packet{std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))};
      const bool ok = co_await incoming.send(std::move(packet));
      if (!ok) {
        log::debug(TARGET, fmt::format("UDP {} incoming channel closed", name));
        co_return;
      }
    }
  };
  auto sending = [&]() -> awaitable<void> {
    for (;;) {
      auto packet = co_await outgoing.receive();
      if (!packet) {
        log::debug(TARGET, fmt::format("UDP {} outgoing channel closed", name));
        co_return;
      }
      auto [ec, n] = co_await socket->async_send_to(boost::asio::buffer(packet->data), forward, as_tuple(use_awaitable));
      if (ec) {
        log::warn(TARGET, fmt::format("UDP {} send error: {}", name, ec.message()));
        continue;
      }
      counters->tx_bytes.fetch_add(n);
    }
  };
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = receiving();
    auto s = sending();
    co_await (std::move(r) || std::move(s));
  }
  outgoing.close();
  incoming.reset();
  boost::system::error_code ignored;
  socket->close(ignored);
}

}  // namespace

std::expected<InterfaceHandle, IoError> spawn_udp_interface(const boost::asio::any_io_executor& executor, InterfaceId id,
                                                            std::string name, const udp::endpoint& listen,
                                                            const udp::endpoint& forward) {
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(listen.protocol(), ec);
  if (!ec) socket->bind(listen, ec);
  if (!ec) socket->non_blocking(true, ec);
  if (!ec) socket->set_option(boost::asio::socket_base::broadcast(true), ec);
  if (ec) return std::unexpected(detail::io_error(ec));
  InterfaceInfo info;
  info.name = name;
  info.hw_mtu = HW_MTU;
  info.id = id;
  auto make = [&](Sender<IncomingPacket> incoming, Receiver<OutgoingPacket> outgoing,
                  std::shared_ptr<InterfaceCounters> counters) {
    return udp_task(std::move(socket), forward, std::move(name), std::move(incoming), std::move(outgoing),
                    std::move(counters));
  };
  return detail::spawn_with_channels(executor, std::move(info), CHANNEL_CAPACITY, ReadySignal::ready_immediate(), make);
}

}  // namespace dadezaver_std::interfaces::udp
