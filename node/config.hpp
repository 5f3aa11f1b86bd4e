// The node's settings derived from its two start inputs (home directory and key identifier): the
// directory layout, the SQLite connection string, the listen address, the bootstrap peers and the
// free-disk minimum; and the host capabilities measured once at start.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dadur_server::config {

inline constexpr std::string_view LOG_TARGET = "dadur_server::config";
inline constexpr std::string_view DEFAULT_HOME = "/var/lib/dadur";
inline constexpr std::string_view DEFAULT_KEY_ID = "dadur-server";
inline constexpr std::string_view DEFAULT_LISTEN_ADDR = "0.0.0.0:4242";
inline constexpr std::string_view DATABASE_FILE_NAME = "dadur_engine.db";
inline constexpr std::uint64_t DEFAULT_MIN_FREE_GIB = 5;

// An IP address (4 or 16 bytes) and a port; no host names.
struct SocketAddr {
  std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80".
  std::string to_string() const;
  // The address alone, as text ("1.2.3.4", "::1").
  std::string ip_string() const;
  bool operator==(const SocketAddr&) const = default;

  // "a.b.c.d:port" or "[v6]:port". Error: "invalid socket address syntax".
  static std::expected<SocketAddr, std::string> parse(std::string_view text);
};

struct ServerConfig {
  std::filesystem::path home;
  std::filesystem::path data_dir;
  std::filesystem::path identity_dir;
  std::vector<SocketAddr> bootstrap_peers;
  std::string keystore_alias;
  std::string key_id;
  SocketAddr listen;
  std::uint64_t min_free_gib = DEFAULT_MIN_FREE_GIB;

  static ServerConfig from_home(const std::filesystem::path& home, std::string_view key_id);
  static ServerConfig defaults();

  // "sqlite:///" followed by `data_dir`/dadur_engine.db.
  std::string dsn() const;
  // Creates data_dir, then identity_dir, with their parents, owner-only (0700); both are narrowed
  // to 0700 when they exist already. Error: "create {path}: {os error}"; a failure on data_dir
  // leaves identity_dir alone.
  std::expected<void, std::string> ensure_dirs() const;
};

struct Capabilities {
  std::uint64_t disk_free_bytes = 0;
  bool duzi_store = false;

  // Space available to unprivileged users under data_dir (0 when it cannot be queried), against
  // the free-disk minimum.
  static Capabilities detect(const ServerConfig& config);
  // The same rule for a measured free space.
  static Capabilities from_free_bytes(std::uint64_t free_bytes, std::uint64_t min_free_gib);
};

// The entries that parse as socket addresses, in order; each other entry is skipped with the WARN
// "skipping invalid bootstrap peer (must be host:port)".
std::vector<SocketAddr> parse_bootstrap_peers(const std::vector<std::string>& entries);

}  // namespace dadur_server::config
