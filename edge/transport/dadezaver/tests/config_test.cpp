#include "edge/transport/dadezaver/config.hpp"

#include <gtest/gtest.h>

#include "dadezaver-std/src/driver/builder.hpp"

namespace dadur_edge::transport::dadezaver {
namespace {

using dadezaver_std::driver::builder::DadezaverNodeBuilder;
namespace ip = boost::asio::ip;

struct Slots {
  std::optional<std::string> server;
  std::optional<std::string> client;
};

std::expected<AppliedInterface, TransportError> apply(DadezaverNodeBuilder& builder, const DadezaverInterfaceConfig& c,
                                                      Slots& slots) {
  return apply_interface_config(builder, c, slots.server, slots.client);
}

TEST(DadezaverTransportConfigTest, CreateGivesDefaultsAndAddKeepsOrder) {
  auto config = DadezaverTransportConfig::create("/tmp/x/dadezaver.identity", "key-1");
  EXPECT_TRUE(config.bootstrap_peers.empty());
  EXPECT_TRUE(config.interfaces.empty());
  EXPECT_EQ(config.identity_path, "/tmp/x/dadezaver.identity");
  EXPECT_EQ(config.federation_key_id, "key-1");
  EXPECT_EQ(config.announce_interval, std::chrono::seconds(300));
  EXPECT_EQ(address_text(config.listen_addr), "0.0.0.0:4242");
  EXPECT_EQ(config.local_epoch, 0u);
  EXPECT_FALSE(config.enable_transport);
  EXPECT_EQ(config.max_inbound_links, 32u);
  EXPECT_EQ(config.max_links_per_peer, 8u);
  EXPECT_EQ(config.send_table_max_age, std::chrono::seconds(600));

  config.add_interface(LocalInterface{"first", true}).add_interface(AutoInterface{});
  ASSERT_EQ(config.interfaces.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LocalInterface>(config.interfaces[0]));
  EXPECT_TRUE(std::holds_alternative<AutoInterface>(config.interfaces[1]));
}

TEST(ApplyInterfaceConfigTest, MapsEachKindOntoTheBuilder) {
  DadezaverNodeBuilder builder;
  Slots slots;
  struct Case {
    DadezaverInterfaceConfig config;
    std::string kind;
    std::string name;
  };
  const std::vector<Case> cases{
      {AutoInterface{}, "AutoInterface", "auto"},
      {TcpServerInterface{TcpAddress(ip::make_address("::1"), 5000)}, "TCPServerInterface", "tcp-server-[::1]:5000"},
      {TcpClientInterface{TcpAddress(ip::make_address("10.0.0.7"), 4242)}, "TCPClientInterface",
       "tcp-client-10.0.0.7:4242"},
      {UdpInterface{UdpAddress(ip::make_address("0.0.0.0"), 4300), UdpAddress(ip::make_address("255.255.255.255"), 4301)},
       "UDPInterface", "udp-0.0.0.0:4300"},
      {LocalInterface{"alpha", true}, "LocalInterface", "local-server-alpha"},
  };
  for (const auto& c : cases) {
    auto applied = apply(builder, c.config, slots);
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_EQ(applied->kind, c.kind);
    EXPECT_EQ(applied->name, c.name);
  }
  // The local interface touches only the slot.
  ASSERT_EQ(builder.interfaces.size(), 4u);
  EXPECT_EQ(slots.server, "alpha");
  EXPECT_FALSE(slots.client);

  const auto& autoif = builder.interfaces[0];
  EXPECT_EQ(autoif.type, "AutoInterface");
  EXPECT_EQ(autoif.group_id, "dadezaver");
  EXPECT_EQ(autoif.discovery_scope, "link");
  EXPECT_EQ(autoif.discovery_port, 29716);
  EXPECT_EQ(autoif.data_port, 42671);
  EXPECT_EQ(autoif.multicast_loopback, false);
  EXPECT_FALSE(autoif.devices);
  EXPECT_FALSE(autoif.ignored_devices);

  EXPECT_EQ(builder.interfaces[1].type, "TCPServerInterface");
  EXPECT_EQ(builder.interfaces[1].listen_ip, "::1");
  EXPECT_EQ(builder.interfaces[1].listen_port, 5000);
  EXPECT_EQ(builder.interfaces[2].type, "TCPClientInterface");
  EXPECT_EQ(builder.interfaces[2].target_port, 4242);
  EXPECT_EQ(builder.interfaces[3].type, "UDPInterface");
  EXPECT_EQ(builder.interfaces[3].listen_port, 4300);
  EXPECT_EQ(builder.interfaces[3].forward_port, 4301);
}

TEST(ApplyInterfaceConfigTest, AutoInterfaceFieldsReplaceDefaults) {
  DadezaverNodeBuilder builder;
  Slots slots;
  AutoInterface a;
  a.group_id = "mesh-7";
  a.discovery_scope = "site";
  a.devices = "eth0, wlan0";
  a.ignored_devices = "";
  a.discovery_port = 1000;
  a.data_port = 1001;
  a.multicast_loopback = true;
  ASSERT_TRUE(apply(builder, a, slots));
  const auto& c = builder.interfaces.at(0);
  EXPECT_EQ(c.group_id, "mesh-7");
  EXPECT_EQ(c.discovery_scope, "site");
  EXPECT_EQ(c.devices, "eth0,wlan0");
  EXPECT_EQ(c.ignored_devices, "");  // present but empty stays present
  EXPECT_EQ(c.discovery_port, 1000);
  EXPECT_EQ(c.data_port, 1001);
  EXPECT_EQ(c.multicast_loopback, true);
}

constexpr std::string_view kConflict =
    "transport configuration error: Local interface conflict: transport is configured as both Local server and "
    "Local client (mutually exclusive on one node)";

TEST(ApplyInterfaceConfigTest, LocalRolesConflictInEitherOrder) {
  for (const bool server_first : {true, false}) {
    DadezaverNodeBuilder builder;
    Slots slots;
    ASSERT_TRUE(apply(builder, LocalInterface{"alpha", server_first}, slots));
    auto second = apply(builder, LocalInterface{"beta", !server_first}, slots);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), kConflict);
    EXPECT_EQ(second.error().error_class(), "config");
  }
  DadezaverNodeBuilder builder;
  Slots slots;
  ASSERT_TRUE(apply(builder, LocalInterface{"alpha", true}, slots));
  ASSERT_TRUE(apply(builder, LocalInterface{"beta", true}, slots));
  EXPECT_EQ(slots.server, "beta");
  EXPECT_TRUE(builder.interfaces.empty());
}

TEST(ApplyInterfaceConfigTest, RadioAndI2pAreRefused) {
  DadezaverNodeBuilder builder;
  Slots slots;
  RadioNodeInterface radio{"/dev/ttyUSB0", 868.5, 125, 8, 5, 14};
  auto refused = apply(builder, radio, slots);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::Config);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "transport configuration error: RadioNode interface configured (/dev/ttyUSB0 @ 868.5 MHz, SF8/CR5/BW125kHz, "
      "14 dBm)"))
      << refused.error().to_string();

  auto i2p = apply(builder, I2pInterface{}, slots);
  ASSERT_FALSE(i2p);
  EXPECT_TRUE(i2p.error().message().starts_with(
      "I²P interface configured but Phase 3 runtime is not yet implemented; the feature gate exists for v0.12.0 "
      "typed surface compatibility only."));
  EXPECT_TRUE(builder.interfaces.empty());
}

}  // namespace
}  // namespace dadur_edge::transport::dadezaver
