// The local shared-instance interface: programs on the same host attach to the node through a
// Unix-domain stream socket in the user's own socket folder (see owner_socket.hpp), HDLC-framed
// both ways. The server turns every accepted connection into a local-client interface; a node
// that attaches to a shared instance run by another process connects as a client. Both ends accept only a peer running
// under the same user: the socket file is owner-only and the peer's credentials are checked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::interfaces::local {

inline constexpr std::uint32_t HW_MTU = 262144;

// "dzv/{instance}".
std::string logical_name(std::string_view instance);
// The socket file: the user's socket folder joined with "morvantis-" and the logical name with
// every "/" replaced by "-".
std::filesystem::path socket_path(std::string_view instance);

std::expected<void, IoError> spawn_local_server(const boost::asio::any_io_executor& executor, std::string_view instance,
                                                InterfaceIdCounter next_id, NewInterfaceSender new_interfaces,
                                                std::size_t channel_capacity);

std::expected<InterfaceHandle, IoError> spawn_local_client(const boost::asio::any_io_executor& executor, InterfaceId id,
                                                           std::string_view instance, std::size_t channel_capacity);

}  // namespace dadezaver_std::interfaces::local
