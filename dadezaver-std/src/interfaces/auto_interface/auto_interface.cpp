#include "dadezaver-std/src/interfaces/auto_interface/auto_interface.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-core/src/crypto/hashes.hpp"

namespace dadezaver_std::interfaces::auto_interface {

namespace {
constexpr const char* TARGET = "dadezaver_std::interfaces::auto_interface";
namespace log = dadur_base::log;
using dadezaver_core::crypto::hashes::sha256;
}  // namespace

char scope_to_byte(std::string_view scope) {
  std::string lower;
  for (char c : scope) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "link") return '2';
  if (lower == "admin") return '4';
  if (lower == "site") return '5';
  if (lower == "organisation") return '8';
  if (lower == "global") return 'e';
  return '2';
}

std::expected<Ipv6Bytes, IoError> derive_multicast_address(std::string_view group_id, std::string_view discovery_scope) {
  const auto h = sha256(dadur_base::as_bytes(group_id));
  std::string text = fmt::format("ff1{}:0", scope_to_byte(discovery_scope));
  for (int i = 2; i <= 12; i += 2) text += fmt::format(":{:02x}", (unsigned{h[i]} << 8) | h[i + 1]);
  Ipv6Bytes out{};
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1)
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                   fmt::format("derive_multicast_address produced invalid IPv6: {}", text)});
  return out;
}

std::string ipv6_text(const Ipv6Bytes& address) {
  // Groups as numbers, the longest run (of two or more) of zero groups as "::", first on ties.
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{address[2 * i]} << 8) | address[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
    ++i;
  }
  return out;
}

Token make_discovery_token(dadur_base::ByteView group_id, dadur_base::ByteView address_text) {
  return dadezaver_core::crypto::hashes::sha256_concat(group_id, address_text);
}

bool verify_discovery_token(dadur_base::ByteView token, dadur_base::ByteView group_id, dadur_base::ByteView address_text) {
  if (token.size() != 32) return false;
  const auto expected = make_discovery_token(group_id, address_text);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(token[i] ^ expected[i]);
  return diff == 0;
}

std::vector<std::pair<Token, std::string>> token_table(const std::vector<AdoptedNic>& nics, std::string_view group_id) {
  std::vector<std::pair<Token, std::string>> out;
  for (const auto& n : nics) {
    auto text = ipv6_text(n.link_local);
    out.emplace_back(make_discovery_token(dadur_base::as_bytes(group_id), dadur_base::as_bytes(text)), text);
  }
  return out;
}

std::vector<AdoptedNic> select_nics(const AutoInterfaceConfig& config, const std::vector<AddressEntry>& entries,
                                    const std::function<std::uint32_t(const std::string&)>& index_of) {
  std::vector<AdoptedNic> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    const bool v4 = e.address.size() == 4;
    const bool v6 = e.address.size() == 16;
    std::string text = "?";
    if (v4) text = fmt::format("{}.{}.{}.{}", e.address[0], e.address[1], e.address[2], e.address[3]);
    Ipv6Bytes a6{};
    if (v6) {
      std::copy(e.address.begin(), e.address.end(), a6.begin());
      text = ipv6_text(a6);
    }
    const bool loopback = (v4 && e.address[0] == 127) || (v6 && text == "::1");
    log::trace(TARGET, fmt::format("AutoInterface: evaluating iface '{}' addr={} loopback={}", e.name, text, loopback));
    if (loopback) {
      log::trace(TARGET, fmt::format("AutoInterface: '{}' skipped (loopback)", e.name));
      continue;
    }
    if (!v6 || !(a6[0] == 0xfe && (a6[1] & 0xc0) == 0x80)) {
      log::trace(TARGET, fmt::format("AutoInterface: '{}' skipped (not link-local v6: {})", e.name, text));
      continue;
    }
    if (e.name.starts_with("docker") || e.name.starts_with("veth") || e.name.starts_with("br-")) {
      log::trace(TARGET, fmt::format("AutoInterface: '{}' skipped (default-ignored prefix)", e.name));
      continue;
    }
    if (config.devices && std::find(config.devices->begin(), config.devices->end(), e.name) == config.devices->end())
      continue;
    if (config.ignored_devices &&
        std::find(config.ignored_devices->begin(), config.ignored_devices->end(), e.name) != config.ignored_devices->end())
      continue;
    if (!seen.insert(e.name).second) continue;
    const std::uint32_t index = e.name.find('\0') == std::string::npos ? index_of(e.name) : 0;
    if (index == 0) {
      log::warn(TARGET, fmt::format("Could not get interface index for {}, skipping", e.name));
      continue;
    }
    out.push_back(AdoptedNic{e.name, a6, index});
  }
  return out;
}

std::vector<AdoptedNic> enumerate_nics(const AutoInterfaceConfig& config) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::warn(TARGET, fmt::format("Failed to enumerate network interfaces: {}", std::error_code(errno, std::system_category()).message()));
    return {};
  }
  std::vector<AddressEntry> entries;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      entries.push_back({i->ifa_name, std::vector<std::uint8_t>(b, b + 4)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      entries.push_back({i->ifa_name, std::vector<std::uint8_t>(b, b + 16)});
    }
  }
  ::freeifaddrs(list);
  log::debug(TARGET, fmt::format("AutoInterface: {} interface addresses listed", entries.size()));
  return select_nics(config, entries, [](const std::string& name) { return ::if_nametoindex(name.c_str()); });
}

std::vector<std::uint8_t> build_discovery_packet(const Token& token, const std::array<std::uint8_t, 8>& instance,
                                                 std::uint16_t data_port) {
  std::vector<std::uint8_t> out(token.begin(), token.end());
  out.insert(out.end(), instance.begin(), instance.end());
  out.push_back(static_cast<std::uint8_t>(data_port >> 8));
  out.push_back(static_cast<std::uint8_t>(data_port));
  return out;
}

std::optional<DiscoveryFields> parse_discovery_packet(dadur_base::ByteView packet, std::uint16_t own_data_port) {
  if (packet.size() < 32) return std::nullopt;
  DiscoveryFields f;
  f.token = packet.first(32);
  f.data_port = own_data_port;
  if (packet.size() >= 40) {
    std::array<std::uint8_t, 8> id{};
    std::copy(packet.begin() + 32, packet.begin() + 40, id.begin());
    f.instance = id;
  }
  if (packet.size() >= 42) f.data_port = static_cast<std::uint16_t>((packet[40] << 8) | packet[41]);
  return f;
}

bool DeduplicationCache::is_duplicate(dadur_base::ByteView data) {
  return is_duplicate_at(data, std::chrono::steady_clock::now());
}

bool DeduplicationCache::is_duplicate_at(dadur_base::ByteView data, std::chrono::steady_clock::time_point now) {
  const Token h = sha256(data);
  for (const auto& [t, e] : entries_)
    if (e == h && now - t < window_) return true;
  if (!entries_.empty() && entries_.size() >= max_entries_) entries_.pop_front();
  entries_.emplace_back(now, h);
  return false;
}

}  // namespace dadezaver_std::interfaces::auto_interface
