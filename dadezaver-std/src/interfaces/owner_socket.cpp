#include "dadezaver-std/src/interfaces/owner_socket.hpp"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "dadezaver-std/src/interfaces/spawn_support.hpp"

namespace dadezaver_std::interfaces::detail {

using stream = boost::asio::local::stream_protocol;

std::expected<void, IoError> check_socket_path_fits(const std::filesystem::path& path) {
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(IoError{std::make_error_code(std::errc::filename_too_long),
                                   fmt::format("socket path {} exceeds the {}-byte limit", path.string(),
                                               sizeof(sockaddr_un{}.sun_path) - 1)});
  return {};
}

std::expected<stream::acceptor, IoError> listen_owner_only(const boost::asio::any_io_executor& executor,
                                                           const std::filesystem::path& path,
                                                           std::string_view dir_prefix, int backlog) {
  if (auto fits = check_socket_path_fits(path); !fits) return std::unexpected(fits.error());
  std::string dir_template = (path.parent_path() / fmt::format("{}XXXXXX", dir_prefix)).string();
  if (::mkdtemp(dir_template.data()) == nullptr)
    return std::unexpected(IoError{std::error_code(errno, std::system_category()), "cannot create private directory"});
  const std::filesystem::path private_dir = dir_template;
  const std::filesystem::path staging = private_dir / "s";
  auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    std::filesystem::remove(private_dir, ignored);
  };
  if (auto fits = check_socket_path_fits(staging); !fits) {
    cleanup();
    return std::unexpected(fits.error());
  }
  std::error_code ignored_remove;
  std::filesystem::remove(path, ignored_remove);

  stream::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(stream(), ec);
  if (!ec) acceptor.bind(stream::endpoint(staging.string()), ec);
  if (!ec && ::chmod(staging.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec) acceptor.listen(backlog, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec && ::rename(staging.c_str(), path.c_str()) != 0) ec.assign(errno, boost::system::system_category());
  cleanup();
  if (ec) return std::unexpected(io_error(ec));
  return acceptor;
}

}  // namespace dadezaver_std::interfaces::detail
