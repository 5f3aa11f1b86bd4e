// A listening Unix stream socket that nobody but its owner can reach under its name: it is bound
// inside a fresh private directory beside `path`, made 0600, set listening and non-blocking, then
// renamed onto `path` (replacing a stale socket there). The folder of `path` is created owner-only
// when missing and refused when another user owns it or may write to it. Used by the local shared-instance server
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

// The folder of the shared-instance sockets, the same for server and client of one user:
// $XDG_RUNTIME_DIR when it names (absolutely) a directory of this user closed to everyone else,
// otherwise ".dadezaver/run" in the user's home ($HOME, else the password database's entry).
// `listen_owner_only` creates a missing folder owner-only (0700).
std::filesystem::path socket_dir();

// Refuses a socket path that does not fit a socket address.
std::expected<void, IoError> check_socket_path_fits(const std::filesystem::path& path);

}  // namespace dadezaver_std::interfaces::detail
