// The shared-instance RPC service: an owner-only Unix-domain socket named after the instance
// ("dzv/{instance}/rpc"), one task per connection.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "dadezaver-std/src/rpc/connection.hpp"

namespace dadezaver_std::rpc {

// "dzv/{instance}/rpc".
std::string rpc_logical_name(std::string_view instance);
// The user's socket folder (the local interface's) joined with "morvantis-" and the logical name,
// "/" replaced by "-".
std::filesystem::path rpc_socket_path(std::string_view instance);

// Removes a leftover file, binds the socket (owner-only from the start), logs "RPC server
// listening on socket {}" and spawns the accept loop on `executor`.
std::expected<void, std::error_code> spawn_rpc_server(const boost::asio::any_io_executor& executor,
                                                      std::string_view instance,
                                                      std::shared_ptr<const connection::ConnectionContext> context);

}  // namespace dadezaver_std::rpc
