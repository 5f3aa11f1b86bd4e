#include "node/config.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/src/log.hpp"

namespace dadur_server::config {

namespace {

constexpr std::string_view BAD_SOCKET_ADDR = "invalid socket address syntax";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&ip)) {
    ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, std::get<std::array<std::uint8_t, 16>>(ip).data(), buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddr::to_string() const {
  if (std::holds_alternative<std::array<std::uint8_t, 4>>(ip)) return ip_string() + ":" + std::to_string(port);
  return "[" + ip_string() + "]:" + std::to_string(port);
}

std::expected<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  const auto bad = std::unexpected(std::string(BAD_SOCKET_ADDR));
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    const std::string host(text.substr(1, close - 1));
    std::array<std::uint8_t, 16> v6{};
    if (host.find('%') != std::string::npos || ::inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return bad;
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return bad;
    return SocketAddr{v6, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad;
  const std::string host(text.substr(0, colon));
  std::array<std::uint8_t, 4> v4{};
  // inet_pton takes exactly four dotted decimal parts, as a socket address must have.
  if (::inet_pton(AF_INET, host.c_str(), v4.data()) != 1) return bad;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return bad;
  return SocketAddr{v4, *port};
}

ServerConfig ServerConfig::from_home(const std::filesystem::path& home, std::string_view key_id) {
  ServerConfig c;
  c.home = home;
  c.data_dir = home / "data";
  c.identity_dir = home / "identity";
  auto listen = SocketAddr::parse(DEFAULT_LISTEN_ADDR);
  if (!listen) throw std::logic_error("baked DEFAULT_LISTEN_ADDR is a valid host:port");
  c.listen = *listen;
  c.bootstrap_peers = parse_bootstrap_peers({});
  c.keystore_alias = std::string(key_id);
  c.key_id = std::string(key_id);
  c.min_free_gib = DEFAULT_MIN_FREE_GIB;
  return c;
}

ServerConfig ServerConfig::defaults() { return from_home(std::filesystem::path(DEFAULT_HOME), DEFAULT_KEY_ID); }

std::string ServerConfig::dsn() const { return "sqlite:///" + (data_dir / DATABASE_FILE_NAME).string(); }

namespace {

// Creates `dir` and its missing parents owner-only (0700, whatever the umask) and narrows `dir`
// itself to 0700 when it already exists.
std::error_code create_owner_only(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    if (ec) return ec;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  if (!std::filesystem::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return ec;
}

}  // namespace

std::expected<void, std::string> ServerConfig::ensure_dirs() const {
  for (const auto* dir : {&data_dir, &identity_dir}) {
    if (auto ec = create_owner_only(*dir)) return std::unexpected("create " + dir->string() + ": " + ec.message());
  }
  return {};
}

Capabilities Capabilities::from_free_bytes(std::uint64_t free_bytes, std::uint64_t min_free_gib) {
  const std::uint64_t minimum = min_free_gib >= (1ULL << 34) ? UINT64_MAX : min_free_gib << 30;
  return {free_bytes, free_bytes >= minimum};
}

Capabilities Capabilities::detect(const ServerConfig& config) {
  struct statvfs fs {};
  std::uint64_t free_bytes = 0;
  if (::statvfs(config.data_dir.c_str(), &fs) == 0) {
    free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
  }
  return from_free_bytes(free_bytes, config.min_free_gib);
}

std::vector<SocketAddr> parse_bootstrap_peers(const std::vector<std::string>& entries) {
  std::vector<SocketAddr> out;
  for (const auto& entry : entries) {
    auto parsed = SocketAddr::parse(entry);
    if (parsed) {
      out.push_back(*parsed);
    } else {
      dadur_base::log::warn(LOG_TARGET, "skipping invalid bootstrap peer (must be host:port)",
                            {{"peer", entry}, {"error", parsed.error()}});
    }
  }
  return out;
}

}  // namespace dadur_server::config
