#include "edge/transport/dadezaver/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/secret.hpp"
#include "base/src/secret_file.hpp"
#include "dadezaver-std/src/driver/builder.hpp"
#include "edge/transport/dadezaver/config.hpp"

namespace dadur_edge::transport::dadezaver {
namespace {

using dadezaver_core::identity::Identity;
using dadur_base::secret_file::os_error_text;

constexpr std::size_t kIdentitySize = 64;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A path whose metadata cannot be read counts as absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may surface only here.
  std::expected<void, std::error_code> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

std::expected<void, std::error_code> write_all(int fd, dadur_base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Creates the file with mode 0600 or truncates an existing one, and writes `data`.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        dadur_base::ByteView data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

std::expected<Identity, std::string> identity_from(dadur_base::ByteView bytes) {
  auto identity = Identity::from_private_key_bytes(bytes);
  if (!identity) return std::unexpected(std::string(dadezaver_core::identity::to_string(identity.error())));
  return std::move(*identity);
}

bool same_bytes(dadur_base::ByteView a, dadur_base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

TransportError config_error(std::string message) { return TransportError::config(std::move(message)); }

// An identity file found while the store already holds the identity: the same identity is
// wiped, another one is left for the operator.
void settle_leftover_file(const std::filesystem::path& path, std::string_view key_id,
                          dadur_base::ByteView stored) {
  if (!path_exists(path)) return;
  auto bytes = dadur_base::secret_file::read(path);
  if (!bytes) {
    dadur_base::log::warn(LOG_TARGET, "unreadable Dadezaver transport identity file left beside the keystore identity",
                          {{"key_id", key_id}, {"path", path.string()}, {"error", bytes.error().to_string()}});
    return;
  }
  if (!same_bytes(*bytes, stored)) {
    dadur_base::log::warn(LOG_TARGET,
                          "Dadezaver transport identity file differs from the keystore identity; left in place, "
                          "operator should move/secure it",
                          {{"key_id", key_id}, {"path", path.string()}});
    return;
  }
  if (auto wiped = wipe_file(path); !wiped) {
    dadur_base::log::warn(LOG_TARGET, "failed to wipe leftover Dadezaver transport identity file",
                          {{"key_id", key_id}, {"path", path.string()}, {"error", os_error_text(wiped.error())}});
    return;
  }
  dadur_base::log::info(LOG_TARGET, "wiped leftover Dadezaver transport identity file",
                        {{"key_id", key_id}, {"path", path.string()}});
}

}  // namespace

std::expected<void, std::error_code> wipe_file(const std::filesystem::path& path) {
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    std::array<std::uint8_t, 4096> zeros{};
    auto remaining = static_cast<std::size_t>(st.st_size);
    while (remaining > 0) {
      const auto chunk = std::min(remaining, zeros.size());
      if (auto written = write_all(fd.get(), dadur_base::ByteView(zeros.data(), chunk)); !written) return written;
      remaining -= chunk;
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    if (auto closed = fd.close(); !closed) return closed;
  }
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

std::expected<Identity, TransportError> load_or_generate_identity(const std::filesystem::path& path) {
  if (path_exists(path)) {
    auto bytes = dadur_base::secret_file::read(path);
    if (!bytes) return std::unexpected(config_error(fmt::format("read identity {}: {}", path.string(), bytes.error().to_string())));
    auto identity = identity_from(*bytes);
    if (!identity) return std::unexpected(config_error(fmt::format("parse identity {}: {}", path.string(), identity.error())));
    return std::move(*identity);
  }

  Identity identity = dadezaver_std::driver::builder::generate_identity();
  auto private_key = identity.private_key_bytes();
  if (!private_key) {
    return std::unexpected(
        config_error(fmt::format("serialize identity: {}", dadezaver_core::identity::to_string(private_key.error()))));
  }
  if (path.has_parent_path() && !path.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(config_error(
          fmt::format("create identity dir {}: {}", path.parent_path().string(), os_error_text(ec))));
    }
  }
  const auto& key = *private_key;
  if (auto written = write_private_file(path, dadur_base::ByteView(key.data(), key.size())); !written) {
    return std::unexpected(
        config_error(fmt::format("write identity {}: {}", path.string(), os_error_text(written.error()))));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(config_error(fmt::format("chmod 600 {}: {}", path.string(), os_error_text(last_error()))));
  }
  dadur_base::log::info(LOG_TARGET, "generated new Dadezaver transport identity", {{"path", path.string()}});
  return identity;
}

std::expected<Identity, TransportError> load_or_adopt_or_generate_identity_with_keystore(
    const std::filesystem::path& path, std::string_view key_id,
    const dadur_keyring::TransportIdentityKeystore& keystore) {
  const bool hardware_backed = keystore.is_hardware_backed();
  dadur_base::SecretBytes bytes;

  auto loaded = keystore.load(key_id);
  if (!loaded) {
    return std::unexpected(config_error(
        fmt::format("keystore load for transport identity {}: {}", key_id, loaded.error().to_string())));
  }
  if (*loaded) {
    bytes = std::move(**loaded);
    dadur_base::log::info(LOG_TARGET, "loaded Dadezaver transport identity from keystore",
                          {{"key_id", key_id}, {"hardware_backed", hardware_backed}});
    settle_leftover_file(path, key_id, bytes);
  } else if (!path_exists(path)) {
    if (auto generated = keystore.generate_and_store(key_id); !generated) {
      return std::unexpected(config_error(
          fmt::format("generate_and_store transport identity {}: {}", key_id, generated.error().to_string())));
    }
    auto reloaded = keystore.load(key_id);
    if (!reloaded) {
      return std::unexpected(
          config_error(fmt::format("post-generate load for {}: {}", key_id, reloaded.error().to_string())));
    }
    if (!*reloaded) {
      return std::unexpected(config_error(
          fmt::format("post-generate load for {} returned None — keystore contract violation", key_id)));
    }
    bytes = std::move(**reloaded);
    dadur_base::log::info(LOG_TARGET, "generated fresh Dadezaver transport identity in keystore",
                          {{"key_id", key_id}, {"hardware_backed", hardware_backed}});
  } else {
    auto file_bytes = dadur_base::secret_file::read(path);
    if (!file_bytes) {
      return std::unexpected(config_error(
          fmt::format("adopt: read identity {}: {}", path.string(), file_bytes.error().to_string())));
    }
    if (file_bytes->size() != kIdentitySize) {
      return std::unexpected(config_error(
          fmt::format("adopt: identity {} is {} bytes, expected 64", path.string(), file_bytes->size())));
    }
    if (auto stored = keystore.store(key_id, *file_bytes); !stored) {
      return std::unexpected(
          config_error(fmt::format("adopt: keystore store for {}: {}", key_id, stored.error().to_string())));
    }
    // The file goes only once the store is known to give the same identity back.
    auto check = keystore.load(key_id);
    if (!check) {
      return std::unexpected(
          config_error(fmt::format("adopt: keystore load-back for {}: {}", key_id, check.error().to_string())));
    }
    if (!*check || !same_bytes(**check, *file_bytes)) {
      return std::unexpected(config_error(fmt::format(
          "adopt: keystore load-back for {} does not match identity file {}; the file is kept", key_id,
          path.string())));
    }
    if (auto wiped = wipe_file(path); wiped) {
      dadur_base::log::warn(LOG_TARGET,
                            "adopted Dadezaver transport identity from file into keystore; original wiped "
                            "(keystore-tier now load-bearing)",
                            {{"key_id", key_id}, {"path", path.string()}, {"hardware_backed", hardware_backed}});
    } else {
      dadur_base::log::warn(LOG_TARGET,
                            "adopted Dadezaver transport identity into keystore BUT failed to archive original file; "
                            "operator should manually move/secure it (keystore-tier is now load-bearing)",
                            {{"key_id", key_id}, {"path", path.string()}, {"error", os_error_text(wiped.error())}});
    }
    bytes = std::move(*file_bytes);
  }

  auto identity = identity_from(bytes);
  if (!identity) {
    return std::unexpected(
        config_error(fmt::format("parse keystore-loaded identity {}: {}", key_id, identity.error())));
  }
  return std::move(*identity);
}

}  // namespace dadur_edge::transport::dadezaver
