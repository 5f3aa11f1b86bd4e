// Discovery building blocks: the group address against hashlib, the canonical address text and
// token against Python's ipaddress and hashlib, the discovery packet, the interface selection
// rules as a table, and the duplicate cache.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "dadezaver-std/src/interfaces/auto_interface/auto_interface.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces::auto_interface;
using namespace dadezaver_std::testutil;

std::string addr_text(const std::expected<Ipv6Bytes, dadezaver_std::interfaces::IoError>& a) {
  return a ? ipv6_text(*a) : a.error().to_string();
}

TEST(AutoInterfacePrimitives, GroupAddressFollowsTheRule) {
  const std::string py = dadur_testing::run_python(dadur_testing::system_python(), R"PY(
import hashlib, ipaddress
for g in ["dadezaver", "mesh-test", ""]:
    h = hashlib.sha256(g.encode()).digest()
    for scope in ["2", "e", "5"]:
        groups = ["ff1" + scope, "0"] + ["%02x" % int.from_bytes(h[i:i+2], "big") for i in range(2, 14, 2)]
        print(ipaddress.IPv6Address(":".join(groups)).compressed)
)PY");
  std::istringstream lines(py);
  std::string line;
  for (const char* g : {"dadezaver", "mesh-test", ""})
    for (const char* scope : {"link", "GLOBAL", "site"}) {
      std::getline(lines, line);
      EXPECT_EQ(addr_text(derive_multicast_address(g, scope)), line) << g << " " << scope;
    }
  EXPECT_EQ(addr_text(derive_multicast_address("dadezaver", "link")), "ff12:0:74d0:bfcf:da1a:7dec:eedd:ecd0");
  EXPECT_EQ(scope_to_byte("organization"), '2');
  EXPECT_EQ(scope_to_byte("Organisation"), '8');
  EXPECT_EQ(scope_to_byte("admin"), '4');
}

TEST(AutoInterfacePrimitives, TokenOverCanonicalText) {
  std::mt19937 rng(5);
  std::vector<Ipv6Bytes> addrs;
  std::string input;
  for (int i = 0; i < 300; ++i) {
    Ipv6Bytes a{};
    for (auto& b : a) b = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : 0;  // many zero groups
    if (i % 3 == 0) {
      a[0] = 0xfe;
      a[1] = 0x80;
    }
    addrs.push_back(a);
    input += hex(a) + "\n";
  }
  const std::string py = dadur_testing::run_python(dadur_testing::system_python(), R"PY(
import sys, ipaddress, hashlib
for line in sys.stdin.read().split():
    t = ipaddress.IPv6Address(bytes.fromhex(line)).compressed
    print(t, hashlib.sha256(b"dadezaver" + t.encode()).hexdigest())
)PY", input);
  std::istringstream lines(py);
  for (const auto& a : addrs) {
    std::string text, token;
    lines >> text >> token;
    EXPECT_EQ(ipv6_text(a), text);
    EXPECT_EQ(hex(make_discovery_token(dadur_base::as_bytes("dadezaver"), dadur_base::as_bytes(text))), token);
  }
  const auto t = make_discovery_token(dadur_base::as_bytes("dadezaver"), dadur_base::as_bytes("fe80::1"));
  EXPECT_TRUE(verify_discovery_token(t, dadur_base::as_bytes("dadezaver"), dadur_base::as_bytes("fe80::1")));
  EXPECT_FALSE(verify_discovery_token(dadur_base::ByteView(t).first(31), dadur_base::as_bytes("dadezaver"),
                                      dadur_base::as_bytes("fe80::1")));
  std::vector<std::uint8_t> longer(t.begin(), t.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_discovery_token(longer, dadur_base::as_bytes("dadezaver"), dadur_base::as_bytes("fe80::1")));
  const auto non_canonical =
      make_discovery_token(dadur_base::as_bytes("dadezaver"), dadur_base::as_bytes("fe80:0:0:0:0:0:0:1"));
  EXPECT_FALSE(verify_discovery_token(non_canonical, dadur_base::as_bytes("dadezaver"), dadur_base::as_bytes("fe80::1")));
}

TEST(AutoInterfacePrimitives, DiscoveryPacket) {
  Token token{};
  token.fill(7);
  const std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  const auto p = build_discovery_packet(token, id, 42671);
  ASSERT_EQ(p.size(), 42u);
  EXPECT_EQ(p[40], 0xa6);
  EXPECT_EQ(p[41], 0xaf);
  EXPECT_FALSE(parse_discovery_packet(dadur_base::ByteView(p).first(31), 1).has_value());
  auto only_token = parse_discovery_packet(dadur_base::ByteView(p).first(32), 1234);
  ASSERT_TRUE(only_token);
  EXPECT_FALSE(only_token->instance);
  EXPECT_EQ(only_token->data_port, 1234);
  auto with_id = parse_discovery_packet(dadur_base::ByteView(p).first(41), 1234);
  ASSERT_TRUE(with_id && with_id->instance);
  EXPECT_EQ(*with_id->instance, id);
  EXPECT_EQ(with_id->data_port, 1234);
  auto full = parse_discovery_packet(p, 1234);
  EXPECT_EQ(full->data_port, 42671);
}

std::vector<std::uint8_t> v6(const char* text) {
  std::vector<std::uint8_t> out(16);
  inet_pton(AF_INET6, text, out.data());
  return out;
}

TEST(AutoInterfacePrimitives, NicSelectionTable) {
  const std::vector<AddressEntry> entries = {
      {"lo", {127, 0, 0, 1}},          {"lo", v6("::1")},          {"lo0", v6("fe80::1")},
      {"eth0", {192, 168, 1, 2}},      {"eth0", v6("2001:db8::1")}, {"eth0", v6("fe80::a")},
      {"eth0", v6("fe80::b")},         {"br-lan", v6("fe80::c")},   {"vethab12", v6("fe80::d")},
      {"docker0", v6("fe80::e")},      {"br", v6("fe80::f")},       {"dock", v6("fe80::10")},
      {"noindex", v6("fe80::11")},     {"noindex", v6("fe80::12")},
  };
  auto index_of = [](const std::string& name) -> std::uint32_t { return name == "noindex" ? 0 : 1 + name.size(); };
  struct Case {
    const char* label;
    std::optional<std::vector<std::string>> devices, ignored;
    std::vector<std::string> expect;  // "name addr"
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, {"lo0 fe80::1", "eth0 fe80::a", "br fe80::f", "dock fe80::10"}},
      {"devices", std::vector<std::string>{"eth0", "br-lan", "vethab12"}, std::nullopt, {"eth0 fe80::a"}},
      {"empty devices", std::vector<std::string>{}, std::nullopt, {}},
      {"ignored", std::nullopt, std::vector<std::string>{"lo0", "br"}, {"eth0 fe80::a", "dock fe80::10"}},
      {"empty ignored", std::nullopt, std::vector<std::string>{}, {"lo0 fe80::1", "eth0 fe80::a", "br fe80::f", "dock fe80::10"}},
  };
  LogCapture logs("", "trace");
  for (const auto& c : cases) {
    AutoInterfaceConfig config;
    config.devices = c.devices;
    config.ignored_devices = c.ignored;
    std::vector<std::string> got;
    for (const auto& n : select_nics(config, entries, index_of)) got.push_back(n.name + " " + ipv6_text(n.link_local));
    EXPECT_EQ(got, c.expect) << c.label;
  }
  // The interface whose index lookup fails is tried once only.
  EXPECT_EQ(logs.count_exact("Could not get interface index for noindex, skipping"), 3u);  // once per case that reaches it
}

TEST(AutoInterfacePrimitives, DuplicateCache) {
  DeduplicationCache cache(std::chrono::milliseconds(750), 48);
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = dadur_base::to_bytes("packet a");
  EXPECT_FALSE(cache.is_duplicate_at(a, t0));
  EXPECT_TRUE(cache.is_duplicate_at(a, t0 + std::chrono::milliseconds(749)));
  EXPECT_FALSE(cache.is_duplicate_at(a, t0 + std::chrono::milliseconds(750)));
  DeduplicationCache small(std::chrono::milliseconds(750), 48);
  EXPECT_FALSE(small.is_duplicate_at(a, t0));
  for (int i = 0; i < 48; ++i) EXPECT_FALSE(small.is_duplicate_at(dadur_base::to_bytes("other " + std::to_string(i)), t0));
  EXPECT_FALSE(small.is_duplicate_at(a, t0));  // pushed out by 48 others
}

}  // namespace
