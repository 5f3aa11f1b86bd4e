// The three UDP sockets of an AutoInterface NIC and the receive that waits on a whole list of
// sockets, giving each a fair turn. All sockets are IPv6, non-blocking and readiness-driven.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dadezaver-std/src/interfaces/auto_interface/auto_interface.hpp"

namespace dadezaver_std::interfaces::auto_interface {

using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Joined to `group` on the NIC, bound to the group address and `port` (scope id = the NIC's
// index for link scope, else 0); outgoing multicast leaves through the NIC, looped back to this
// host's own sockets only when `multicast_loopback` is set.
std::expected<std::shared_ptr<UdpSocket>, IoError> bind_multicast_socket(const boost::asio::any_io_executor& executor,
                                                                         const AdoptedNic& nic, const Ipv6Bytes& group,
                                                                         std::uint16_t port,
                                                                         std::string_view discovery_scope,
                                                                         bool multicast_loopback);
// Bound to the NIC's link-local address and `port`, scope id = the NIC's index.
std::expected<std::shared_ptr<UdpSocket>, IoError> bind_unicast_socket(const boost::asio::any_io_executor& executor,
                                                                       const AdoptedNic& nic, std::uint16_t port);
std::expected<std::shared_ptr<UdpSocket>, IoError> bind_data_socket(const boost::asio::any_io_executor& executor,
                                                                    const AdoptedNic& nic, std::uint16_t port);

struct RecvFromAnyResult {
  std::size_t index = 0;  // position of the socket in the list
  std::expected<std::pair<std::size_t, UdpEndpoint>, IoError> result;  // bytes read and their source
};

// Reads one datagram from the first ready socket, looking from position `cursor` once round the
// list; on success `cursor` moves past that socket. A datagram longer than the buffer is cut to it. An empty list never completes (until the
// wait is cancelled, which completes with operation_aborted). Errors other than "would block"
// complete the wait with `cursor` unchanged; a socket closed or cancelled while waited on gives
// its operation_aborted. Dropping the wait between completions loses nothing: a datagram is only
// read when it is delivered.
boost::asio::awaitable<RecvFromAnyResult> recv_from_any(const std::vector<std::shared_ptr<UdpSocket>>& sockets,
                                                        std::span<std::uint8_t> buffer, std::size_t& cursor);

}  // namespace dadezaver_std::interfaces::auto_interface
