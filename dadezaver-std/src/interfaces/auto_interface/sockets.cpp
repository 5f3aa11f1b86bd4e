#include "dadezaver-std/src/interfaces/auto_interface/sockets.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dadezaver_std::interfaces::auto_interface {

namespace {

using boost::asio::ip::udp;

IoError io_error(const boost::system::error_code& ec) {
  return IoError{std::error_code(ec.value(), std::system_category()), {}};
}

UdpEndpoint endpoint_of(const Ipv6Bytes& a, std::uint16_t port, std::uint32_t scope) {
  return UdpEndpoint(boost::asio::ip::address_v6(a, scope), port);
}

enum class Kind { Multicast, Unicast, Data };

std::expected<std::shared_ptr<UdpSocket>, IoError> bind_udp(const boost::asio::any_io_executor& executor, Kind kind,
                                                            const AdoptedNic& nic, const UdpEndpoint& at,
                                                            const Ipv6Bytes& group, bool loopback) {
  auto s = std::make_shared<UdpSocket>(executor);
  boost::system::error_code ec;
  s->open(udp::v6(), ec);
  if (kind == Kind::Data) {
    if (!ec) s->non_blocking(true, ec);
    if (!ec) s->set_option(udp::socket::reuse_address(true), ec);
  } else {
    if (!ec) s->set_option(udp::socket::reuse_address(true), ec);
    if (!ec) s->non_blocking(true, ec);
  }
  if (!ec && kind == Kind::Multicast) {
    s->set_option(boost::asio::ip::multicast::outbound_interface(nic.index), ec);
    if (!ec) s->set_option(boost::asio::ip::multicast::enable_loopback(loopback), ec);
    if (!ec) s->set_option(boost::asio::ip::multicast::join_group(boost::asio::ip::address_v6(group), nic.index), ec);
  }
  if (!ec) s->bind(at, ec);
  if (ec) {
    boost::system::error_code ignored;
    s->close(ignored);
    return std::unexpected(io_error(ec));
  }
  return s;
}

// Completes when any socket of the list is readable, or with the error of a wait that ended
// otherwise (socket closed or cancelled, or this wait cancelled).
boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> wait_any_readable(
    const std::vector<std::shared_ptr<UdpSocket>>& sockets) {
  using boost::asio::experimental::as_tuple;
  auto executor = co_await boost::asio::this_coro::executor;
  struct Shared {
    explicit Shared(const boost::asio::any_io_executor& ex) : wake(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer wake;
    bool fired = false;
    std::size_t index = 0;
    boost::system::error_code ec;
  };
  auto shared = std::make_shared<Shared>(executor);
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
  signals.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    signals.push_back(signal);
    sockets[i]->async_wait(UdpSocket::wait_read,
                           boost::asio::bind_cancellation_slot(signal->slot(), [shared, signal, i](boost::system::error_code ec) {
                             if (shared->fired) return;
                             shared->fired = true;
                             shared->index = i;
                             shared->ec = ec;
                             shared->wake.cancel();
                           }));
  }
  auto [timer_ec] = co_await shared->wake.async_wait(as_tuple(boost::asio::use_awaitable));
  const bool woken = shared->fired;
  shared->fired = true;  // later completions (our own cancellations) change nothing
  for (auto& s : signals) s->emit(boost::asio::cancellation_type::all);
  if (!woken) co_return std::pair{std::size_t{0}, boost::system::error_code(boost::asio::error::operation_aborted)};
  (void)timer_ec;
  co_return std::pair{shared->index, shared->ec};
}

}  // namespace

std::expected<std::shared_ptr<UdpSocket>, IoError> bind_multicast_socket(const boost::asio::any_io_executor& executor,
                                                                         const AdoptedNic& nic, const Ipv6Bytes& group,
                                                                         std::uint16_t port,
                                                                         std::string_view discovery_scope,
                                                                         bool multicast_loopback) {
  const std::uint32_t scope = scope_to_byte(discovery_scope) == '2' ? nic.index : 0;
  return bind_udp(executor, Kind::Multicast, nic, endpoint_of(group, port, scope), group, multicast_loopback);
}

std::expected<std::shared_ptr<UdpSocket>, IoError> bind_unicast_socket(const boost::asio::any_io_executor& executor,
                                                                       const AdoptedNic& nic, std::uint16_t port) {
  return bind_udp(executor, Kind::Unicast, nic, endpoint_of(nic.link_local, port, nic.index), {}, false);
}

std::expected<std::shared_ptr<UdpSocket>, IoError> bind_data_socket(const boost::asio::any_io_executor& executor,
                                                                    const AdoptedNic& nic, std::uint16_t port) {
  return bind_udp(executor, Kind::Data, nic, endpoint_of(nic.link_local, port, nic.index), {}, false);
}

boost::asio::awaitable<RecvFromAnyResult> recv_from_any(const std::vector<std::shared_ptr<UdpSocket>>& sockets,
                                                        std::span<std::uint8_t> buffer, std::size_t& cursor) {
  for (;;) {
    const std::size_t n = sockets.size();
    for (std::size_t step = 0; step < n; ++step) {
      const std::size_t at = (cursor + step) % n;
      UdpEndpoint source;
      boost::system::error_code ec;
      std::size_t got = sockets[at]->receive_from(boost::asio::buffer(buffer.data(), buffer.size()), source, 0, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
      if (ec == boost::asio::error::message_size) {  // a longer datagram is cut to the buffer
        ec = {};
        got = buffer.size();
      }
      if (ec) co_return RecvFromAnyResult{at, std::unexpected(io_error(ec))};
      cursor = (at + 1) % n;
      co_return RecvFromAnyResult{at, std::pair{got, source}};
    }
    auto [index, ec] = co_await wait_any_readable(sockets);
    if (ec) co_return RecvFromAnyResult{index, std::unexpected(io_error(ec))};
  }
}

}  // namespace dadezaver_std::interfaces::auto_interface
