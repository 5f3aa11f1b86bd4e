#include "dadezaver-std/src/interfaces/local.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "dadezaver-std/src/interfaces/owner_socket.hpp"
#include "dadezaver-std/src/interfaces/spawn_support.hpp"

namespace dadezaver_std::interfaces::local {

namespace {

constexpr const char* TARGET = "dadezaver_std::interfaces::local";
namespace log = dadur_base::log;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using boost::asio::experimental::as_tuple;
using stream = boost::asio::local::stream_protocol;

using detail::check_socket_path_fits;

// The uid of the process at the other end of a Unix-domain connection.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

std::expected<InterfaceHandle, IoError> spawn_local_interface_from_stream(const boost::asio::any_io_executor& executor,
                                                                          InterfaceId id, std::string name,
                                                                          stream::socket socket, std::size_t capacity,
                                                                          bool local_client) {
  InterfaceInfo info;
  info.name = std::move(name);
  info.hw_mtu = HW_MTU;
  info.id = id;
  info.is_local_client = local_client;
  return detail::spawn_stream_interface(executor, std::move(info), std::move(socket), capacity, HW_MTU, TARGET,
                                        "Local interface");
}

awaitable<void> accept_task(std::shared_ptr<stream::acceptor> acceptor, std::string logical, InterfaceIdCounter next_id,
                            NewInterfaceSender new_interfaces, std::size_t capacity) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::uint64_t clients = 0;
  const uid_t own_uid = ::getuid();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
    if (new_interfaces.is_closed()) co_return;
    if (ec) {
      log::warn(TARGET, fmt::format("Local accept error: {}", ec.message()));
      continue;
    }
    const auto uid = peer_uid(socket.native_handle());
    if (!uid || *uid != own_uid) {
      log::warn(TARGET, uid ? fmt::format("Local client refused: uid {}", *uid)
                            : std::string("Local client refused: uid unknown"));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const InterfaceId id = interfaces::next_id(next_id);
    const std::uint64_t number = clients++;
    std::string name = fmt::format("Local[{}]/{}", logical, number);
    auto handle = spawn_local_interface_from_stream(executor, id, name, std::move(socket), capacity, true);
    if (!handle) {
      log::warn(TARGET, fmt::format("Local accept error: {}", handle.error().to_string()));
      continue;
    }
    log::info(TARGET, fmt::format("Local client connected: {} ({})", name, iface_text(id)));
    InterfaceHandle delivered_handle = std::move(*handle);
    const bool delivered = co_await new_interfaces.send(std::move(delivered_handle));
    if (!delivered) co_return;
  }
}

}  // namespace

std::string logical_name(std::string_view instance) { return fmt::format("dzv/{}", instance); }

std::filesystem::path socket_path(std::string_view instance) {
  std::string file = "morvantis-" + logical_name(instance);
  std::replace(file.begin(), file.end(), '/', '-');
  return detail::socket_dir() / file;
}

std::expected<void, IoError> spawn_local_server(const boost::asio::any_io_executor& executor, std::string_view instance,
                                                InterfaceIdCounter next_id, NewInterfaceSender new_interfaces,
                                                std::size_t channel_capacity) {
  if (auto ok = detail::check_capacity(channel_capacity); !ok) return std::unexpected(ok.error());
  const std::string logical = logical_name(instance);
  const auto path = socket_path(instance);
  if (auto fits = check_socket_path_fits(path); !fits) return std::unexpected(fits.error());

  auto bound = detail::listen_owner_only(executor, path, ".dzv-", SOMAXCONN);
  if (!bound) return std::unexpected(bound.error());
  stream::acceptor acceptor = std::move(*bound);

  log::info(TARGET, fmt::format("Local server listening on socket {}", logical));
  auto shared = std::make_shared<stream::acceptor>(std::move(acceptor));
  NewInterfaceSender probe = new_interfaces;
  boost::asio::co_spawn(
      executor,
      [acceptor = std::move(shared), logical, ids = std::move(next_id), tx = std::move(new_interfaces),
       cap = channel_capacity, probe = std::move(probe)]() mutable -> awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto accepting = accept_task(acceptor, logical, std::move(ids), std::move(tx), cap);
        auto watching = detail::watch_new_interface_channel(std::move(probe), TARGET,
                                                            "Local server shutting down (event loop exited)");
        co_await (std::move(accepting) || std::move(watching));
        boost::system::error_code ignored;
        acceptor->close(ignored);
      },
      boost::asio::detached);
  return {};
}

std::expected<InterfaceHandle, IoError> spawn_local_client(const boost::asio::any_io_executor& executor, InterfaceId id,
                                                           std::string_view instance, std::size_t channel_capacity) {
  if (auto ok = detail::check_capacity(channel_capacity); !ok) return std::unexpected(ok.error());
  const auto path = socket_path(instance);
  if (auto fits = check_socket_path_fits(path); !fits) return std::unexpected(fits.error());
  stream::socket socket(executor);
  boost::system::error_code ec;
  socket.connect(stream::endpoint(path.string()), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return std::unexpected(detail::io_error(ec));
  const auto uid = peer_uid(socket.native_handle());
  if (!uid || *uid != ::getuid())
    return std::unexpected(IoError{std::make_error_code(std::errc::permission_denied),
                                   uid ? fmt::format("shared instance socket is owned by uid {}", *uid)
                                       : std::string("shared instance socket peer unknown")});
  return spawn_local_interface_from_stream(executor, id, fmt::format("LocalClient[{}]", instance), std::move(socket),
                                           channel_capacity, false);
}

}  // namespace dadezaver_std::interfaces::local
