// The UDP interface: one packet per datagram, no framing. Datagrams from any sender that reach
// the listening socket are received; every outgoing packet goes to one forward address, which may
// be a broadcast address.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::interfaces::udp {

inline constexpr std::uint32_t HW_MTU = 1064;
inline constexpr std::size_t CHANNEL_CAPACITY = 256;

std::expected<InterfaceHandle, IoError> spawn_udp_interface(const boost::asio::any_io_executor& executor, InterfaceId id,
                                                            std::string name,
                                                            const boost::asio::ip::udp::endpoint& listen,
                                                            const boost::asio::ip::udp::endpoint& forward);

}  // namespace dadezaver_std::interfaces::udp
