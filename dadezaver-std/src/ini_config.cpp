#include "dadezaver-std/src/ini_config.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/src/hex.hpp"

namespace dadezaver_std::ini_config {

namespace {

using config::Config;
using config::InterfaceConfig;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading "+" ("-" too for signed fields); nothing else.
template <typename T>
std::optional<T> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  } else if (!s.empty() && s.front() == '-' && std::is_signed_v<T>) {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if constexpr (std::is_signed_v<T>) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
      if (magnitude > max + 1) return std::nullopt;
      return static_cast<T>(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  } else {
    if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(magnitude);
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Optional sign, digits with an optional point, optional exponent; or inf, infinity, nan.
std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    i = j;
  }
  if (i != body.size()) return std::nullopt;
  const std::string copy(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

void apply_dadezaver(config::DadezaverConfig& d, std::string_view key, std::string_view value) {
  if (key == "enable_transport") {
    d.enable_transport = parse_bool(value);
  } else if (key == "share_instance") {
    d.shared_instance = parse_bool(value);
  } else if (key == "instance_name") {
    d.instance_name = std::string(value);
  } else if (key == "shared_instance_type") {
    std::string lower(value);
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "tcp" || lower == "unix") d.shared_instance_type = lower;
  } else if (key == "shared_instance_socket") {
    d.shared_instance_socket = std::string(value);
  } else if (key == "respond_to_probes") {
    d.respond_to_probes = parse_bool(value);
  } else if (key == "remote_management_enabled") {
    d.remote_management_enabled = parse_bool(value);
  } else if (key == "flush_interval") {
    if (auto v = parse_int<std::uint64_t>(value)) d.flush_interval_secs = *v;
  } else if (key == "ifac_salt") {
    auto bytes = dadur_base::hex::decode(value);
    if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), d.ifac_salt.begin());
  }
}

template <typename T>
void set_int(std::optional<T>& field, std::string_view value) {
  field = parse_int<T>(value);
}

void apply_interface(InterfaceConfig& c, std::string_view key, std::string_view value) {
  const std::string text(value);
  if (key == "type") {
    c.type = text;
  } else if (key == "enabled") {
    c.enabled = parse_bool(value);
  } else if (key == "outgoing") {
    c.outgoing = parse_bool(value);
  } else if (key == "bitrate") {
    if (auto v = parse_int<std::uint64_t>(value)) c.bitrate = *v;
  } else if (key == "listen_ip") {
    c.listen_ip = text;
  } else if (key == "listen_port") {
    set_int(c.listen_port, value);
  } else if (key == "target_host") {
    c.target_host = text;
  } else if (key == "target_port") {
    set_int(c.target_port, value);
  } else if (key == "forward_ip") {
    c.forward_ip = text;
  } else if (key == "forward_port") {
    set_int(c.forward_port, value);
  } else if (key == "port") {
    c.port = text;
  } else if (key == "speed" || key == "baudrate") {
    set_int(c.speed, value);
  } else if (key == "databits") {
    set_int(c.databits, value);
  } else if (key == "parity") {
    c.parity = text;
  } else if (key == "stopbits") {
    set_int(c.stopbits, value);
  } else if (key == "buffer_size") {
    set_int(c.buffer_size, value);
  } else if (key == "reconnect_interval") {
    set_int(c.reconnect_interval_secs, value);
  } else if (key == "max_reconnect_tries") {
    set_int(c.max_reconnect_tries, value);
  } else if (key == "group_id") {
    c.group_id = text;
  } else if (key == "discovery_scope") {
    c.discovery_scope = text;
  } else if (key == "discovery_port") {
    set_int(c.discovery_port, value);
  } else if (key == "data_port") {
    set_int(c.data_port, value);
  } else if (key == "devices") {
    c.devices = text;
  } else if (key == "ignored_devices") {
    c.ignored_devices = text;
  } else if (key == "multicast_loopback") {
    c.multicast_loopback = parse_bool(value);
  } else if (key == "networkname" || key == "network_name") {
    c.networkname = text;
  } else if (key == "passphrase") {
    c.passphrase = text;
  } else if (key == "ifac_size") {
    // Written in bits, kept in bytes.
    auto bits = parse_int<std::uint64_t>(value);
    c.ifac_size = bits ? std::optional<std::size_t>(static_cast<std::size_t>(*bits / 8)) : std::nullopt;
  } else if (key == "frequency") {
    set_int(c.frequency, value);
  } else if (key == "bandwidth") {
    set_int(c.bandwidth, value);
  } else if (key == "spreadingfactor" || key == "spreading_factor") {
    set_int(c.spreading_factor, value);
  } else if (key == "codingrate" || key == "coding_rate") {
    set_int(c.coding_rate, value);
  } else if (key == "txpower" || key == "tx_power") {
    set_int(c.tx_power, value);
  } else if (key == "flow_control") {
    c.flow_control = parse_bool(value);
  } else if (key == "airtime_limit_short") {
    c.airtime_limit_short = parse_float(value);
  } else if (key == "airtime_limit_long") {
    c.airtime_limit_long = parse_float(value);
  } else if (key == "csma_enabled") {
    c.csma_enabled = parse_bool(value);
  }
}

InterfaceConfig new_interface() {
  InterfaceConfig c;
  c.type = "";
  return c;
}

}  // namespace

bool parse_bool(std::string_view t) {
  return t == "1" || t == "on" || t == "On" || t == "yes" || t == "Yes" || t == "true" || t == "True";
}

std::expected<config::Config, std::string> parse_ini(std::string_view text) {
  Config cfg;
  std::string section;
  std::optional<std::pair<std::string, InterfaceConfig>> current;
  auto store_current = [&] {
    if (current) cfg.interfaces.insert_or_assign(current->first, std::move(current->second));
    current.reset();
  };

  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 4 && line.starts_with("[[") && line.ends_with("]]")) {
      store_current();
      current.emplace(std::string(trim(line.substr(2, line.size() - 4))), new_interface());
      continue;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      store_current();
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (current) {
      apply_interface(current->second, key, value);
    } else if (section == "dadezaver") {
      apply_dadezaver(cfg.dadezaver, key, value);
    }
  }
  store_current();
  if (cfg.dadezaver.shared_instance_type == "tcp") cfg.dadezaver.shared_instance_socket.reset();
  return cfg;
}

}  // namespace dadezaver_std::ini_config
