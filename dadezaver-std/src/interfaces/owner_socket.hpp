// A listening Unix stream socket that nobody but its owner can reach under its name: it is bound
// inside a fresh private directory beside `path`, made 0600, set listening and non-blocking, then
// renamed onto `path` (replacing a stale socket there). Used by the local shared-instance server
// and the shared-instance RPC server. Private to this component's sources (pulls in Asio).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::interfaces::detail {

// `dir_prefix` names the private directory (six random characters are appended); `path` and the
// staging name inside that directory must fit a socket address.
std::expected<boost::asio::local::stream_protocol::acceptor, IoError> listen_owner_only(
    const boost::asio::any_io_executor& executor, const std::filesystem::path& path, std::string_view dir_prefix,
    int backlog);

// Refuses a socket path that does not fit a socket address.
std::expected<void, IoError> check_socket_path_fits(const std::filesystem::path& path);

}  // namespace dadezaver_std::interfaces::detail
