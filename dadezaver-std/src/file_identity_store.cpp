#include "dadezaver-std/src/file_identity_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"

namespace dadezaver_std::file_identity_store {

namespace {
constexpr const char* TARGET = "dadezaver_std::file_identity_store";
}

std::expected<FileIdentityStore::Loaded, std::error_code> FileIdentityStore::load() const {
  auto bytes = dadur_base::secret_file::read(path_);
  if (!bytes) {
    if (bytes.error().code == std::errc::no_such_file_or_directory) return Loaded{};
    return std::unexpected(bytes.error().code);
  }
  const dadur_base::ByteView view(bytes->data(), bytes->size());
  if (view.size() != 64) {
    dadur_base::log::warn(TARGET, fmt::format("transport_identity has wrong size: {} (expected {})", view.size(), 64));
    return Loaded{std::nullopt, view.size()};
  }
  auto id = dadezaver_core::identity::Identity::from_private_key_bytes(view);
  if (!id) return Loaded{};
  return Loaded{std::move(*id), std::nullopt};
}

std::expected<void, std::error_code> FileIdentityStore::save(const dadezaver_core::identity::Identity& identity) const {
  auto key = identity.private_key_bytes();
  if (!key) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto r = dadur_base::secret_file::replace(path_, dadur_base::ByteView(key->data(), key->size()));
  if (!r) return std::unexpected(r.error().code);
  return {};
}

std::expected<std::filesystem::path, std::error_code> FileIdentityStore::set_aside() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int n = 0; n < 1000; ++n) {
    auto target = path_;
    target += n == 0 ? fmt::format(".invalid-{}", secs) : fmt::format(".invalid-{}-{}", secs, n);
    // link() never replaces an existing entry: an earlier kept file stays.
    if (::link(path_.c_str(), target.c_str()) == 0) {
      if (::unlink(path_.c_str()) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
      return target;
    }
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, std::error_code> FileIdentityStore::wipe() const {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(st.st_size), 0);
    std::size_t off = 0;
    while (off < zeros.size()) {
      const ssize_t n = ::pwrite(fd, zeros.data() + off, zeros.size() - off, static_cast<off_t>(off));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
  }
  ::close(fd);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace dadezaver_std::file_identity_store
