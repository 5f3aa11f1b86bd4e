// TCP interfaces: a server that turns every accepted connection into an interface of its own,
// and a client that keeps one interface and reconnects whenever its connection fails. Packets
// travel HDLC-framed both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "dadezaver-core/src/ifac.hpp"
#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::interfaces::tcp {

inline constexpr std::uint32_t HW_MTU = 262144;

struct TcpClientParams {
  std::optional<std::uint64_t> max_reconnect_tries;
  std::string name;
  std::chrono::milliseconds reconnect_interval{5000};
  std::chrono::milliseconds connect_timeout{5000};
  boost::asio::ip::tcp::endpoint target;
  InterfaceId id = 0;
  std::size_t channel_capacity = 256;
  std::optional<ReconnectSender> reconnect_notifier;
};

// What a TCP server holds for peers it has not yet heard a whole packet from. A connection beyond
// `max_connections` in all or `max_connections_per_address` from one address is closed as soon
// as it is accepted; a frame whose first byte has arrived must end within `frame_timeout`, or
// its connection is dropped.
struct TcpServerLimits {
  std::size_t max_connections = 256;
  std::size_t max_connections_per_address = 16;
  std::chrono::milliseconds frame_timeout{std::chrono::seconds(30)};
};

// Binds and listens (SO_REUSEADDR, backlog 128), then accepts on `executor` until the
// new-interface channel closes.
std::expected<void, IoError> spawn_tcp_server(const boost::asio::any_io_executor& executor,
                                              const boost::asio::ip::tcp::endpoint& listen, InterfaceIdCounter next_id,
                                              NewInterfaceSender new_interfaces, std::size_t channel_capacity,
                                              std::optional<dadezaver_core::ifac::IfacConfig> ifac,
                                              TcpServerLimits limits = {});

// Gives the client's handle at once; the first connection attempt starts right away.
std::expected<InterfaceHandle, IoError> spawn_tcp_client_with_reconnect(const boost::asio::any_io_executor& executor,
                                                                        TcpClientParams params);

// Standard text of a socket address: "192.0.2.7:51234", "[fe80::1]:4242".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace dadezaver_std::interfaces::tcp
