// The driver's configuration model: the node settings and one record per network interface,
// read from a TOML file or from the Python-style ini form (ini_config.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dadezaver-std/src/error.hpp"

namespace dadezaver_std::config {

// "default": the instance name wherever none is given.
std::string default_instance_name();

// The IFAC salt as the configuration writes it: 64 hexadecimal digits.
std::string default_ifac_salt_hex();

struct DadezaverConfig {
  bool enable_transport = true;
  bool use_implicit_proof = true;
  bool shared_instance = false;
  std::string instance_name = default_instance_name();
  std::optional<std::string> shared_instance_type;
  std::optional<std::string> shared_instance_socket;
  bool respond_to_probes = false;
  bool remote_management_enabled = false;
  std::optional<std::filesystem::path> storage_path;
  std::uint64_t flush_interval_secs = 3600;
  std::size_t control_channel_capacity = 256;
  std::size_t data_channel_capacity = 128;
  // Salt of the interface access codes; nodes talk only to nodes with the same salt.
  std::array<std::uint8_t, 32> ifac_salt = default_ifac_salt();

  static std::array<std::uint8_t, 32> default_ifac_salt();
  bool operator==(const DadezaverConfig&) const = default;
};

struct InterfaceConfig {
  std::string type;
  bool enabled = true;
  bool outgoing = true;
  std::uint64_t bitrate = 62500;
  std::optional<std::string> listen_ip;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  std::optional<std::string> forward_ip;
  std::optional<std::uint16_t> forward_port;
  std::optional<std::string> port;
  std::optional<std::uint32_t> speed;
  std::optional<std::uint8_t> databits;
  std::optional<std::string> parity;
  std::optional<std::uint8_t> stopbits;
  std::optional<std::size_t> buffer_size;
  std::optional<std::uint64_t> reconnect_interval_secs;
  std::optional<std::uint64_t> max_reconnect_tries;
  std::optional<std::string> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::uint16_t> data_port;
  std::optional<std::string> devices;
  std::optional<std::string> ignored_devices;
  std::optional<bool> multicast_loopback;
  std::optional<std::string> networkname;
  std::optional<std::string> passphrase;
  std::optional<std::size_t> ifac_size;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::int8_t> tx_power;
  std::optional<bool> flow_control;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  std::optional<bool> csma_enabled;

  bool operator==(const InterfaceConfig&) const = default;
};

struct Config {
  DadezaverConfig dadezaver;
  std::map<std::string, InterfaceConfig> interfaces;

  // Reads a configuration file in the TOML or the ini form. Errors are `Config` errors with
  // "Failed to read config: {}", "Failed to parse TOML config: {}", "Failed to parse INI
  // config: {}" or "Failed to parse config: {}".
  static std::expected<Config, error::Error> load(const std::filesystem::path& path);

  // "/etc/dadezaver" when it holds a file "config"; else $HOME/.config/dadezaver when that holds
  // one; else $HOME/.dadezaver ("." for an unset HOME).
  static std::filesystem::path default_config_dir();

  bool operator==(const Config&) const = default;
};

// Reads the TOML form; the error is the reader's own text.
std::expected<Config, std::string> parse_toml(std::string_view text);

}  // namespace dadezaver_std::config
