#include "dadezaver-std/src/config.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/src/hex.hpp"
#include "base/src/secret_file.hpp"
#include "base/src/utf8.hpp"
#include "dadezaver-core/src/ifac.hpp"
#include "dadezaver-std/src/ini_config.hpp"

namespace dadezaver_std::config {

namespace {

using Result = std::expected<void, std::string>;

// How a value is named in the reader's type errors.
std::string describe(const toml::node& n) {
  if (auto s = n.as_string()) return fmt::format("string \"{}\"", s->get());
  if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (n.is_array()) return "sequence";
  if (n.is_table()) return "map";
  return "date-time";
}

std::string invalid_type(const toml::node& n, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

std::expected<bool, std::string> rd_bool(const toml::node& n) {
  if (auto b = n.as_boolean()) return b->get();
  return std::unexpected(invalid_type(n, "a boolean"));
}

std::expected<std::string, std::string> rd_str(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  return std::unexpected(invalid_type(n, "a string"));
}

template <typename T>
std::expected<T, std::string> rd_int(const toml::node& n, std::string_view name) {
  auto i = n.as_integer();
  if (!i) return std::unexpected(invalid_type(n, name));
  const std::int64_t v = i->get();
  if constexpr (std::is_signed_v<T>) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
  } else {
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    }
  }
  return static_cast<T>(v);
}

std::expected<double, std::string> rd_f64(const toml::node& n) {
  if (auto f = n.as_floating_point()) return f->get();
  if (auto i = n.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(invalid_type(n, "f64"));
}

auto u8 = [](const toml::node& n) { return rd_int<std::uint8_t>(n, "u8"); };
auto u16 = [](const toml::node& n) { return rd_int<std::uint16_t>(n, "u16"); };
auto u32 = [](const toml::node& n) { return rd_int<std::uint32_t>(n, "u32"); };
auto u64 = [](const toml::node& n) { return rd_int<std::uint64_t>(n, "u64"); };
auto usize = [](const toml::node& n) { return rd_int<std::size_t>(n, "usize"); };
auto i8 = [](const toml::node& n) { return rd_int<std::int8_t>(n, "i8"); };

std::expected<std::array<std::uint8_t, 32>, std::string> rd_salt(const toml::node& n) {
  auto s = rd_str(n);
  if (!s) return std::unexpected(s.error());
  auto bytes = dadur_base::hex::decode(*s);
  if (!bytes || bytes->size() != 32) {
    return std::unexpected(fmt::format("invalid value: string \"{}\", expected 64 hexadecimal digits", *s));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

template <typename Record>
struct Field {
  std::string_view name;
  std::function<Result(Record&, const toml::node&)> read;
  bool default_in_sequence;  // a missing trailing element takes the default
};

#define DZV_FIELD(Record, member, reader, seq_default)                          \
  Field<Record> {                                                              \
    #member,                                                                   \
        [](Record& r, const toml::node& n) -> Result {                         \
          auto v = reader(n);                                                  \
          if (!v) return std::unexpected(v.error());                           \
          r.member = std::move(*v);                                            \
          return {};                                                           \
        },                                                                     \
        seq_default                                                            \
  }

const std::vector<Field<DadezaverConfig>>& dadezaver_fields() {
  static const std::vector<Field<DadezaverConfig>> fields = {
      DZV_FIELD(DadezaverConfig, enable_transport, rd_bool, true),
      DZV_FIELD(DadezaverConfig, use_implicit_proof, rd_bool, true),
      DZV_FIELD(DadezaverConfig, shared_instance, rd_bool, true),
      DZV_FIELD(DadezaverConfig, instance_name, rd_str, true),
      DZV_FIELD(DadezaverConfig, shared_instance_type, rd_str, true),
      DZV_FIELD(DadezaverConfig, shared_instance_socket, rd_str, true),
      DZV_FIELD(DadezaverConfig, respond_to_probes, rd_bool, true),
      DZV_FIELD(DadezaverConfig, remote_management_enabled, rd_bool, true),
      DZV_FIELD(DadezaverConfig, storage_path, rd_str, true),
      DZV_FIELD(DadezaverConfig, flush_interval_secs, u64, true),
      DZV_FIELD(DadezaverConfig, control_channel_capacity, usize, true),
      DZV_FIELD(DadezaverConfig, data_channel_capacity, usize, true),
      DZV_FIELD(DadezaverConfig, ifac_salt, rd_salt, true),
  };
  return fields;
}

const std::vector<Field<InterfaceConfig>>& interface_fields() {
  static const std::vector<Field<InterfaceConfig>> fields = {
      DZV_FIELD(InterfaceConfig, type, rd_str, false),
      DZV_FIELD(InterfaceConfig, enabled, rd_bool, true),
      DZV_FIELD(InterfaceConfig, outgoing, rd_bool, true),
      DZV_FIELD(InterfaceConfig, bitrate, u64, true),
      DZV_FIELD(InterfaceConfig, listen_ip, rd_str, false),
      DZV_FIELD(InterfaceConfig, listen_port, u16, false),
      DZV_FIELD(InterfaceConfig, target_host, rd_str, false),
      DZV_FIELD(InterfaceConfig, target_port, u16, false),
      DZV_FIELD(InterfaceConfig, forward_ip, rd_str, false),
      DZV_FIELD(InterfaceConfig, forward_port, u16, false),
      DZV_FIELD(InterfaceConfig, port, rd_str, false),
      DZV_FIELD(InterfaceConfig, speed, u32, false),
      DZV_FIELD(InterfaceConfig, databits, u8, false),
      DZV_FIELD(InterfaceConfig, parity, rd_str, false),
      DZV_FIELD(InterfaceConfig, stopbits, u8, false),
      DZV_FIELD(InterfaceConfig, buffer_size, usize, false),
      DZV_FIELD(InterfaceConfig, reconnect_interval_secs, u64, false),
      DZV_FIELD(InterfaceConfig, max_reconnect_tries, u64, false),
      DZV_FIELD(InterfaceConfig, group_id, rd_str, false),
      DZV_FIELD(InterfaceConfig, discovery_scope, rd_str, false),
      DZV_FIELD(InterfaceConfig, discovery_port, u16, false),
      DZV_FIELD(InterfaceConfig, data_port, u16, false),
      DZV_FIELD(InterfaceConfig, devices, rd_str, false),
      DZV_FIELD(InterfaceConfig, ignored_devices, rd_str, false),
      DZV_FIELD(InterfaceConfig, multicast_loopback, rd_bool, false),
      DZV_FIELD(InterfaceConfig, networkname, rd_str, false),
      DZV_FIELD(InterfaceConfig, passphrase, rd_str, false),
      DZV_FIELD(InterfaceConfig, ifac_size, usize, false),
      DZV_FIELD(InterfaceConfig, frequency, u64, false),
      DZV_FIELD(InterfaceConfig, bandwidth, u32, false),
      DZV_FIELD(InterfaceConfig, spreading_factor, u8, false),
      DZV_FIELD(InterfaceConfig, coding_rate, u8, false),
      DZV_FIELD(InterfaceConfig, tx_power, i8, false),
      DZV_FIELD(InterfaceConfig, flow_control, rd_bool, false),
      DZV_FIELD(InterfaceConfig, airtime_limit_short, rd_f64, false),
      DZV_FIELD(InterfaceConfig, airtime_limit_long, rd_f64, false),
      DZV_FIELD(InterfaceConfig, csma_enabled, rd_bool, false),
  };
  return fields;
}

#undef DZV_FIELD

// Reads a record from a table (keys matched exactly, unknown keys skipped) or from an array
// of its values in declaration order.
template <typename Record>
std::expected<Record, std::string> read_record(const toml::node& node, const std::vector<Field<Record>>& fields,
                                               std::string_view struct_name, bool type_required) {
  Record rec{};
  if (const auto* table = node.as_table()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : *table) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key.str()) continue;
        if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", fields[i].name));
        seen[i] = true;
        if (auto r = fields[i].read(rec, value); !r) return std::unexpected(r.error());
        break;
      }
    }
    if (type_required && !seen[0]) return std::unexpected(std::string("missing field `type`"));
    return rec;
  }
  if (const auto* array = node.as_array()) {
    const std::string expectation = fmt::format("struct {} with {} elements", struct_name, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= array->size()) {
        if (fields[i].default_in_sequence) continue;
        return std::unexpected(fmt::format("invalid length {}, expected {}", i, expectation));
      }
      if (auto r = fields[i].read(rec, *array->get(i)); !r) return std::unexpected(r.error());
    }
    if (array->size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", array->size()));
    }
    return rec;
  }
  return std::unexpected(invalid_type(node, fmt::format("struct {}", struct_name)));
}

std::expected<std::map<std::string, InterfaceConfig>, std::string> read_interfaces(const toml::node& node) {
  const auto* table = node.as_table();
  if (!table) return std::unexpected(invalid_type(node, "a map"));
  std::map<std::string, InterfaceConfig> out;
  for (const auto& [key, value] : *table) {
    auto rec = read_record(value, interface_fields(), "InterfaceConfig", true);
    if (!rec) return std::unexpected(rec.error());
    out.insert_or_assign(std::string(key.str()), std::move(*rec));
  }
  return out;
}

std::string parse_error_text(const toml::parse_error& e) {
  const auto& where = e.source().begin;
  return fmt::format("{} at line {}, column {}", e.description(), where.line, where.column);
}

}  // namespace

std::string default_instance_name() { return "default"; }

std::array<std::uint8_t, 32> DadezaverConfig::default_ifac_salt() { return dadezaver_core::ifac::DEFAULT_IFAC_SALT; }

std::string default_ifac_salt_hex() {
  const auto salt = DadezaverConfig::default_ifac_salt();
  return dadur_base::hex::encode(dadur_base::ByteView(salt.data(), salt.size()));
}

std::expected<Config, std::string> parse_toml(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(parse_error_text(e));
  }
  Config cfg;
  for (const auto& [key, value] : doc) {
    if (key.str() == "dadezaver") {
      auto d = read_record(value, dadezaver_fields(), "DadezaverConfig", false);
      if (!d) return std::unexpected(d.error());
      cfg.dadezaver = std::move(*d);
    } else if (key.str() == "interfaces") {
      auto i = read_interfaces(value);
      if (!i) return std::unexpected(i.error());
      cfg.interfaces = std::move(*i);
    }
  }
  return cfg;
}

std::expected<Config, error::Error> Config::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code code(errno, std::generic_category());
    return std::unexpected(
        error::Error::config(fmt::format("Failed to read config: {}", dadur_base::secret_file::os_error_text(code))));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(error::Error::config("Failed to read config: read error"));
  }
  if (!dadur_base::utf8::is_valid(text)) {
    return std::unexpected(error::Error::config("Failed to read config: stream did not contain valid UTF-8"));
  }
  // The extension: what follows the last dot of the file name, unless that dot leads the name.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const bool is_toml = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "toml";
  if (is_toml) {
    auto cfg = parse_toml(text);
    if (!cfg) return std::unexpected(error::Error::config(fmt::format("Failed to parse TOML config: {}", cfg.error())));
    return std::move(*cfg);
  }
  if (text.find("[[") != std::string::npos) {
    auto cfg = ini_config::parse_ini(text);
    if (!cfg) return std::unexpected(error::Error::config(fmt::format("Failed to parse INI config: {}", cfg.error())));
    return std::move(*cfg);
  }
  if (auto cfg = parse_toml(text)) return std::move(*cfg);
  auto cfg = ini_config::parse_ini(text);
  if (!cfg) return std::unexpected(error::Error::config(fmt::format("Failed to parse config: {}", cfg.error())));
  return std::move(*cfg);
}

std::filesystem::path Config::default_config_dir() {
  std::error_code ec;
  const std::filesystem::path etc = "/etc/dadezaver";
  if (std::filesystem::is_regular_file(etc / "config", ec)) return etc;
  const char* home_env = std::getenv("HOME");
  const std::filesystem::path home = home_env != nullptr ? std::filesystem::path(home_env) : std::filesystem::path(".");
  const auto user = home / ".config" / "dadezaver";
  if (std::filesystem::is_regular_file(user / "config", ec)) return user;
  return home / ".dadezaver";
}

}  // namespace dadezaver_std::config
