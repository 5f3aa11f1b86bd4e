#include "dadezaver-std/src/interfaces/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "dadezaver-std/src/interfaces/spawn_support.hpp"

namespace dadezaver_std::interfaces::tcp {

namespace {

constexpr const char* TARGET = "dadezaver_std::interfaces::tcp";
namespace log = dadur_base::log;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;
using boost::asio::ip::tcp;

void set_socket_options(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  const int idle = 5;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

std::expected<InterfaceHandle, IoError> spawn_tcp_interface_from_stream(const boost::asio::any_io_executor& executor,
                                                                        InterfaceId id, std::string name,
                                                                        tcp::socket socket, std::size_t capacity,
                                                                        detail::StreamLimits limits) {
  InterfaceInfo info;
  info.name = std::move(name);
  info.hw_mtu = HW_MTU;
  info.id = id;
  return detail::spawn_stream_interface(executor, std::move(info), std::move(socket), capacity, HW_MTU, TARGET,
                                        "TCP interface", std::move(limits));
}

// The connections a server serves at once, in all and per client address.
struct ConnectionCount {
  std::mutex mutex;
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> per_address;
};

// One connection's place in the count, given back when the connection ends.
struct Place {
  Place(std::shared_ptr<ConnectionCount> c, std::string a) : count(std::move(c)), address(std::move(a)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  std::shared_ptr<ConnectionCount> count;
  std::string address;
  ~Place() {
    std::lock_guard lock(count->mutex);
    --count->total;
    if (auto it = count->per_address.find(address); it != count->per_address.end() && --it->second == 0) {
      count->per_address.erase(it);
    }
  }
};

// A place for a connection from `address`; none when a cap is reached.
std::shared_ptr<Place> take_place(const std::shared_ptr<ConnectionCount>& count, const std::string& address,
                                  const TcpServerLimits& limits) {
  std::lock_guard lock(count->mutex);
  auto it = count->per_address.find(address);
  const std::size_t from_address = it == count->per_address.end() ? 0 : it->second;
  if (count->total >= limits.max_connections || from_address >= limits.max_connections_per_address) return nullptr;
  ++count->total;
  ++count->per_address[address];
  return std::make_shared<Place>(count, address);
}

awaitable<void> accept_task(std::shared_ptr<tcp::acceptor> acceptor, InterfaceIdCounter next_id,
                            NewInterfaceSender new_interfaces, std::size_t capacity,
                            std::optional<dadezaver_core::ifac::IfacConfig> ifac, TcpServerLimits limits) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto count = std::make_shared<ConnectionCount>();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
    if (new_interfaces.is_closed()) co_return;
    if (ec) {
      log::warn(TARGET, fmt::format("TCP accept error: {}", ec.message()));
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    auto place = take_place(count, peer.address().to_string(), limits);
    if (!place) {
      log::debug(TARGET, fmt::format("TCP connection from {} refused: connection limit reached", endpoint_text(peer)));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const InterfaceId id = interfaces::next_id(next_id);
    std::string name = fmt::format("tcp_server/{}", endpoint_text(peer));
    set_socket_options(socket);
    auto handle = spawn_tcp_interface_from_stream(executor, id, name, std::move(socket), capacity,
                                                  detail::StreamLimits{limits.frame_timeout, std::move(place)});
    if (!handle) {
      log::warn(TARGET, fmt::format("TCP accept error: {}", handle.error().to_string()));
      continue;
    }
    handle->info.ifac = ifac;
    log::info(TARGET, fmt::format("Accepted connection: {} ({})", name, iface_text(id)));
    InterfaceHandle delivered_handle = std::move(*handle);
    const bool delivered = co_await new_interfaces.send(std::move(delivered_handle));
    if (!delivered) co_return;
  }
}

awaitable<void> tcp_client_reconnect_task(TcpClientParams params, Sender<IncomingPacket> incoming,
                                          Receiver<OutgoingPacket> outgoing, std::shared_ptr<InterfaceCounters> counters,
                                          std::shared_ptr<ReadySignal> ready) {
  auto executor = co_await boost::asio::this_coro::executor;
  bool connected_before = false;
  std::uint64_t attempts = 0;
  const std::string target = endpoint_text(params.target);
  const auto released = [&] {
    if (!released_by_driver(incoming, outgoing)) return false;
    log::debug(TARGET, fmt::format("{}: event loop shut down, stopping reconnect", params.name));
    return true;
  };
  for (;;) {
    if (released()) co_return;
    tcp::socket socket(executor);
    boost::system::error_code connect_ec;
    {
      using namespace boost::asio::experimental::awaitable_operators;
      boost::asio::steady_timer timer(executor);
      timer.expires_after(params.connect_timeout);
      auto connect = socket.async_connect(params.target, as_tuple(use_awaitable));
      auto timeout = timer.async_wait(as_tuple(use_awaitable));
      auto result = co_await (std::move(connect) || std::move(timeout));
      if (result.index() == 0) {
        connect_ec = std::get<0>(std::get<0>(result));
      } else {
        connect_ec = boost::asio::error::timed_out;
      }
    }
    bool failed = false;
    if (connect_ec) {
      const std::string text =
          connect_ec == boost::asio::error::timed_out ? std::string("connect attempt timed out") : connect_ec.message();
      log::warn(TARGET, fmt::format("{}: connect to {} failed: {}", params.name, target, text));
      failed = true;
    }
    if (!failed) {
      set_socket_options(socket);
      const bool was_connected = connected_before;
      connected_before = true;
      attempts = 0;
      ready->mark_ready();
      log::info(TARGET, fmt::format("{}: connected to {}", params.name, target));
      if (was_connected && params.reconnect_notifier) {
        InterfaceId id = params.id;
        (void)params.reconnect_notifier->try_send(id);
      }
      Sender<IncomingPacket> second = incoming;
      outgoing = co_await detail::stream_interface_task(std::move(socket), params.name, std::move(second),
                                                        std::move(outgoing), counters, HW_MTU, TARGET, "TCP interface");
      if (released_by_driver(incoming, outgoing)) {
        log::info(TARGET, fmt::format("{}: stopped, the node closed the interface", params.name));
        co_return;
      }
      log::warn(TARGET, fmt::format("{}: connection lost, will reconnect", params.name));
    }
    ++attempts;
    if (params.max_reconnect_tries && attempts >= *params.max_reconnect_tries) {
      log::error(TARGET, fmt::format("{}: max reconnect attempts ({}) reached", params.name, *params.max_reconnect_tries));
      co_return;
    }
    if (released()) co_return;
    log::info(TARGET, fmt::format("{}: reconnecting in {}s (attempt {})", params.name,
                                  std::chrono::duration_cast<std::chrono::seconds>(params.reconnect_interval).count(),
                                  attempts));
    boost::asio::steady_timer sleep(executor);
    sleep.expires_after(params.reconnect_interval);
    co_await sleep.async_wait(as_tuple(use_awaitable));
  }
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::expected<void, IoError> spawn_tcp_server(const boost::asio::any_io_executor& executor, const tcp::endpoint& listen,
                                              InterfaceIdCounter next_id, NewInterfaceSender new_interfaces,
                                              std::size_t channel_capacity,
                                              std::optional<dadezaver_core::ifac::IfacConfig> ifac,
                                              TcpServerLimits limits) {
  if (auto ok = detail::check_capacity(channel_capacity); !ok) return std::unexpected(ok.error());
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(detail::io_error(ec));
  log::info(TARGET, fmt::format("TCP server listening on {}", endpoint_text(listen)));
  auto shared = std::make_shared<tcp::acceptor>(std::move(acceptor));
  NewInterfaceSender probe = new_interfaces;
  boost::asio::co_spawn(
      executor,
      [acceptor = std::move(shared), ids = std::move(next_id), tx = std::move(new_interfaces), cap = channel_capacity,
       code = std::move(ifac), probe = std::move(probe), limits]() mutable -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto accepting = accept_task(acceptor, std::move(ids), std::move(tx), cap, std::move(code), limits);
        auto watching = detail::watch_new_interface_channel(std::move(probe), TARGET,
                                                            "TCP server shutting down (event loop exited)");
        co_await (std::move(accepting) || std::move(watching));
        boost::system::error_code ignored;
        acceptor->close(ignored);
      },
      boost::asio::detached);
  return {};
}

std::expected<InterfaceHandle, IoError> spawn_tcp_client_with_reconnect(const boost::asio::any_io_executor& executor,
                                                                        TcpClientParams params) {
  InterfaceInfo info;
  info.name = params.name;
  info.hw_mtu = HW_MTU;
  info.id = params.id;
  auto ready = ReadySignal::not_ready();
  const std::size_t capacity = params.channel_capacity;
  auto make = [&](Sender<IncomingPacket> incoming, Receiver<OutgoingPacket> outgoing,
                  std::shared_ptr<InterfaceCounters> counters) {
    return tcp_client_reconnect_task(std::move(params), std::move(incoming), std::move(outgoing), std::move(counters),
                                     ready);
  };
  return detail::spawn_with_channels(executor, std::move(info), capacity, ready, make);
}

}  // namespace dadezaver_std::interfaces::tcp
