#include "base/src/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

#include <vector>

namespace dadur_base::secret_file {
namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kOwnerOnlyDirectory = 0700;

Error os_error(Error::Step step, int err = errno) { return Error{step, std::error_code(err, std::generic_category())}; }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A temporary file beside the target, removed unless it was moved into place.
struct Temporary {
  std::filesystem::path path;
  bool keep = false;
  ~Temporary() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  auto name = fmt::format("{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
  return target.parent_path() / name;
}

// Writes `data` to a fresh owner-only file beside `target`, flushed to disk.
std::expected<void, Error> write_temporary(const std::filesystem::path& target, ByteView data, Temporary& tmp) {
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp.path = temporary_name(target);
    fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    auto e = os_error(Error::Step::CreateTemporary);
    tmp.path.clear();  // nothing of ours to remove
    return std::unexpected(e);
  }
  Fd file(fd);
  // The creation mode is narrowed by the umask only; set it exactly so no wider bits remain.
  if (::fchmod(file.get(), kOwnerOnly) != 0) return std::unexpected(os_error(Error::Step::SetMode));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(Error::Step::Write));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return std::unexpected(os_error(Error::Step::Sync));
  if (file.close() != 0) return std::unexpected(os_error(Error::Step::Write));
  return {};
}

// Makes a completed link or rename durable; a directory that cannot be synced (some file
// systems refuse) does not undo what already happened.
void sync_directory(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

}  // namespace

std::string os_error_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string Error::to_string() const { return os_error_text(code); }

std::expected<SecretBytes, Error> read(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(os_error(Error::Step::Read));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(Error::Step::Read));
  // Read into a buffer that never reallocates, so no unwiped copy is left behind.
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  for (;;) {
    SecretBytes buffer(capacity);
    std::size_t done = 0;
    for (;;) {
      if (done == buffer.size()) break;
      ssize_t n = ::read(file.get(), buffer.data() + done, buffer.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(Error::Step::Read));
      }
      if (n == 0) {
        return SecretBytes(buffer.span().first(done));
      }
      done += static_cast<std::size_t>(n);
    }
    // The file grew while we read it: start again with room for more.
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(os_error(Error::Step::Read));
    capacity *= 2;
  }
}

std::expected<bool, Error> create_new(const std::filesystem::path& path, ByteView data) {
  Temporary tmp;
  if (auto w = write_temporary(path, data, tmp); !w) return std::unexpected(w.error());
  if (::link(tmp.path.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(os_error(Error::Step::Link));
  }
  sync_directory(path);
  return true;
}

std::string DirectoryError::to_string() const {
  switch (kind) {
    case Kind::Create:
    case Kind::Inspect: return os_error_text(code);
    case Kind::NotADirectory: return fmt::format("{} is not a directory", path.string());
    case Kind::Writable: return fmt::format("{} is writable by group or others (mode {:04o})", path.string(), mode);
  }
  return {};
}

std::expected<void, DirectoryError> ensure_private_directory(const std::filesystem::path& dir) {
  auto failure = [&](DirectoryError::Kind kind, const std::filesystem::path& at, int err = errno) {
    return std::unexpected(DirectoryError{kind, at, std::error_code(err, std::generic_category())});
  };
  // The missing directories, outermost first.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return failure(DirectoryError::Kind::Inspect, p);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kOwnerOnlyDirectory) != 0) {
      if (errno != EEXIST) return failure(DirectoryError::Kind::Create, *it);
      continue;  // made meanwhile by someone else: checked below like any existing one
    }
    // The creation mode is narrowed by the umask only; set it exactly.
    if (::chmod(it->c_str(), kOwnerOnlyDirectory) != 0) return failure(DirectoryError::Kind::Create, *it);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failure(DirectoryError::Kind::Inspect, dir);
  if (!S_ISDIR(st.st_mode)) return failure(DirectoryError::Kind::NotADirectory, dir, ENOTDIR);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    DirectoryError e{DirectoryError::Kind::Writable, dir, {}};
    e.mode = static_cast<unsigned>(st.st_mode & 07777);
    return std::unexpected(e);
  }
  return {};
}

std::expected<void, Error> replace(const std::filesystem::path& path, ByteView data) {
  Temporary tmp;
  if (auto w = write_temporary(path, data, tmp); !w) return std::unexpected(w.error());
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return std::unexpected(os_error(Error::Step::Rename));
  tmp.keep = true;
  sync_directory(path);
  return {};
}

}  // namespace dadur_base::secret_file
