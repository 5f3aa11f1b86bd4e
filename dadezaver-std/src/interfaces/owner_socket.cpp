#include "dadezaver-std/src/interfaces/owner_socket.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/src/secret_file.hpp"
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

std::filesystem::path socket_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      return runtime;
    }
  }
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    home = "/";
  }
  return home / ".dadezaver" / "run";
}

std::expected<stream::acceptor, IoError> listen_owner_only(const boost::asio::any_io_executor& executor,
                                                           const std::filesystem::path& path,
                                                           std::string_view dir_prefix, int backlog) {
  if (auto fits = check_socket_path_fits(path); !fits) return std::unexpected(fits.error());
  if (auto folder = dadur_base::secret_file::ensure_private_directory(path.parent_path()); !folder) {
    return std::unexpected(IoError{folder.error().code ? folder.error().code : std::make_error_code(std::errc::permission_denied),
                                   "socket folder: " + folder.error().to_string()});
  }
  struct stat folder_st {};
  if (::stat(path.parent_path().c_str(), &folder_st) != 0 || folder_st.st_uid != ::geteuid()) {
    return std::unexpected(IoError{std::make_error_code(std::errc::permission_denied),
                                   fmt::format("socket folder {} belongs to another user", path.parent_path().string())});
  }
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
