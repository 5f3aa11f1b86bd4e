#include "dadezaver-std/src/storage_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/secret_file.hpp"

namespace dadezaver_std::storage {

namespace {

std::string errno_text(int err) {
  return dadur_base::secret_file::os_error_text(std::error_code(err, std::generic_category()));
}

}  // namespace

std::string hex_encode(dadur_base::ByteView bytes) { return dadur_base::hex::encode(bytes); }

std::optional<dadur_base::Bytes> hex_decode(std::string_view text) {
  auto out = dadur_base::hex::decode(text);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

std::expected<void, error::Error> atomic_write(const std::filesystem::path& path, dadur_base::ByteView bytes) {
  const auto tmp = temp_path_for(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(error::Error::storage(fmt::format("Failed to write temp file: {}", errno_text(errno))));
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(error::Error::storage(fmt::format("Failed to write temp file: {}", errno_text(err))));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(error::Error::storage(fmt::format("Failed to write temp file: {}", errno_text(errno))));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(error::Error::storage(fmt::format("Failed to rename temp file: {}", errno_text(errno))));
  }
  return {};
}

std::expected<void, error::Error> atomic_write_private(const std::filesystem::path& path,
                                                       dadur_base::ByteView bytes) {
  auto r = dadur_base::secret_file::replace(path, bytes);
  if (!r) {
    const bool rename = r.error().step == dadur_base::secret_file::Error::Step::Rename;
    return std::unexpected(error::Error::storage(
        (rename ? std::string("Failed to rename temp file: ") : std::string("Failed to write temp file: ")) +
        r.error().to_string()));
  }
  return {};
}

std::expected<std::optional<dadur_base::Bytes>, error::Error> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<dadur_base::Bytes>{};
    return std::unexpected(error::Error::storage(errno_text(errno)));
  }
  dadur_base::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(error::Error::storage(errno_text(err)));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<dadur_base::Bytes>(std::move(out));
}

}  // namespace dadezaver_std::storage
