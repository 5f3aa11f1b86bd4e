// Building blocks of automatic peer discovery on IPv6 link-local multicast: the settings, the
// choice of usable network interfaces, the multicast group derived from the group name, the
// discovery token that proves membership of the group, the discovery packet, and a short-lived
// cache that drops duplicate data packets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace dadezaver_std::interfaces::auto_interface {

struct AutoInterfaceConfig {
  std::string group_id = "dadezaver";
  std::string discovery_scope = "link";
  std::uint16_t discovery_port = 29716;
  std::uint16_t data_port = 42671;
  std::optional<std::vector<std::string>> devices;
  std::optional<std::vector<std::string>> ignored_devices;
  bool multicast_loopback = false;
};

using Ipv6Bytes = std::array<std::uint8_t, 16>;
using Token = std::array<std::uint8_t, 32>;

struct AdoptedNic {
  std::string name;
  Ipv6Bytes link_local{};
  std::uint32_t index = 0;
};

// The scope digit of the group address: "link" 2, "admin" 4, "site" 5, "organisation" 8,
// "global" e (any letter case); anything else 2.
char scope_to_byte(std::string_view scope);

std::expected<Ipv6Bytes, IoError> derive_multicast_address(std::string_view group_id, std::string_view discovery_scope);

// Canonical text of an IPv6 address (RFC 5952), without zone.
std::string ipv6_text(const Ipv6Bytes& address);

Token make_discovery_token(dadur_base::ByteView group_id, dadur_base::ByteView address_text);
bool verify_discovery_token(dadur_base::ByteView token, dadur_base::ByteView group_id, dadur_base::ByteView address_text);

// (token, address text) per NIC, in order.
std::vector<std::pair<Token, std::string>> token_table(const std::vector<AdoptedNic>& nics, std::string_view group_id);

// One entry of the operating system's address list: interface name and address (4 or 16 bytes).
struct AddressEntry {
  std::string name;
  std::vector<std::uint8_t> address;
};

// Applies the selection rules to an address list; `index_of` looks an interface's index up
// (0: unknown).
std::vector<AdoptedNic> select_nics(const AutoInterfaceConfig& config, const std::vector<AddressEntry>& entries,
                                    const std::function<std::uint32_t(const std::string&)>& index_of);

// The usable network interfaces of this host (possibly none; never an error).
std::vector<AdoptedNic> enumerate_nics(const AutoInterfaceConfig& config);

// The 42-byte discovery packet: token, instance identifier, data port (big-endian).
std::vector<std::uint8_t> build_discovery_packet(const Token& token, const std::array<std::uint8_t, 8>& instance,
                                                 std::uint16_t data_port);

struct DiscoveryFields {
  dadur_base::ByteView token;
  std::optional<std::array<std::uint8_t, 8>> instance;
  std::uint16_t data_port = 0;
};
// Reads a received discovery packet (at least 32 bytes); the data port defaults to ours.
std::optional<DiscoveryFields> parse_discovery_packet(dadur_base::ByteView packet, std::uint16_t own_data_port);

class DeduplicationCache {
 public:
  DeduplicationCache(std::chrono::steady_clock::duration window, std::size_t max_entries)
      : window_(window), max_entries_(max_entries) {}
  bool is_duplicate(dadur_base::ByteView data);
  bool is_duplicate_at(dadur_base::ByteView data, std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, Token>> entries_;
  std::chrono::steady_clock::duration window_;
  std::size_t max_entries_;
};

}  // namespace dadezaver_std::interfaces::auto_interface
