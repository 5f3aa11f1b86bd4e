#include "dadezaver-std/src/rpc/rpc.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-std/src/interfaces/owner_socket.hpp"

namespace dadezaver_std::rpc {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;
using stream = boost::asio::local::stream_protocol;

constexpr const char* TARGET = "dadezaver_std::rpc";

awaitable<void> serve_connection(std::shared_ptr<connection::Socket> socket,
                                 std::shared_ptr<const connection::ConnectionContext> context) {
  auto result = co_await connection::handle_rpc_connection(*socket, std::move(context));
  if (!result) dadur_base::log::debug(TARGET, fmt::format("RPC connection error: {}", result.error().to_string()));
  boost::system::error_code ignored;
  socket->shutdown(stream::socket::shutdown_both, ignored);
  socket->close(ignored);
}

awaitable<void> rpc_accept_loop(std::shared_ptr<stream::acceptor> acceptor,
                                std::shared_ptr<const connection::ConnectionContext> context) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (ec) {
      dadur_base::log::warn(TARGET, fmt::format("RPC accept error: {}", ec.message()));
      if (!acceptor->is_open()) co_return;
      continue;
    }
    auto shared = std::make_shared<connection::Socket>(std::move(socket));
    auto task = serve_connection(std::move(shared), context);
    boost::asio::co_spawn(acceptor->get_executor(), std::move(task), boost::asio::detached);
  }
}

}  // namespace

std::string rpc_logical_name(std::string_view instance) { return fmt::format("dzv/{}/rpc", instance); }

std::filesystem::path rpc_socket_path(std::string_view instance) {
  std::string file = "morvantis-" + rpc_logical_name(instance);
  std::replace(file.begin(), file.end(), '/', '-');
  return interfaces::detail::socket_dir() / file;
}

std::expected<void, std::error_code> spawn_rpc_server(const boost::asio::any_io_executor& executor,
                                                      std::string_view instance,
                                                      std::shared_ptr<const connection::ConnectionContext> context) {
  const std::string logical = rpc_logical_name(instance);
  const auto path = rpc_socket_path(instance);
  auto bound = interfaces::detail::listen_owner_only(executor, path, ".dzv-rpc-", 128);
  if (!bound) return std::unexpected(std::error_code(bound.error().code.value(), std::generic_category()));
  auto acceptor = std::make_shared<stream::acceptor>(std::move(*bound));

  dadur_base::log::info(TARGET, fmt::format("RPC server listening on socket {}", logical));
  auto loop = rpc_accept_loop(std::move(acceptor), std::move(context));
  boost::asio::co_spawn(executor, std::move(loop), boost::asio::detached);
  return {};
}

}  // namespace dadezaver_std::rpc
