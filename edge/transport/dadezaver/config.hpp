// The Dadezaver transport's settings: where the transport identity lives, which federation key
// the transport speaks for, the node's interfaces, the announce period and forwarding mode, and
// the translation of each extra interface onto the node builder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "edge/transport.hpp"

namespace dadezaver_std::driver::builder {
class DadezaverNodeBuilder;
}

namespace dadur_edge::transport::dadezaver {

// The target of this transport's log records.
inline constexpr std::string_view LOG_TARGET = "dadur_edge::transport::dadezaver";

using TcpAddress = boost::asio::ip::tcp::endpoint;
using UdpAddress = boost::asio::ip::udp::endpoint;

// Automatic local discovery; absent fields keep the node's defaults.
struct AutoInterface {
  std::optional<std::string> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<std::string> devices;          // comma-separated interface names
  std::optional<std::string> ignored_devices;  // comma-separated interface names
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::uint16_t> data_port;
  std::optional<bool> multicast_loopback;
};

struct TcpServerInterface {
  TcpAddress listen;
};

struct TcpClientInterface {
  TcpAddress target;
};

struct UdpInterface {
  UdpAddress listen;
  UdpAddress forward;
};

// A shared-instance interface: this node serves the named instance (`server`) or joins it.
struct LocalInterface {
  std::string instance_name;
  bool server = true;
};

// A LoRa radio behind a serial port. The node builder has no operation for it: configuring one
// is refused.
struct RadioNodeInterface {
  std::filesystem::path port;
  double frequency_mhz = 0;
  std::uint32_t bandwidth_khz = 0;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::int32_t tx_power_dbm = 0;
};

// An I2P tunnel interface; refused, there is no runtime for it.
struct I2pInterface {
  std::vector<std::string> peers;
  bool connectable = false;
};

// One extra interface of the transport's node.
using DadezaverInterfaceConfig = std::variant<AutoInterface, TcpServerInterface, TcpClientInterface, UdpInterface,
                                              LocalInterface, RadioNodeInterface, I2pInterface>;

struct DadezaverTransportConfig {
  // Each becomes an outgoing TCP interface.
  std::vector<TcpAddress> bootstrap_peers;
  // The transport identity file; its directory also holds the node's storage directory.
  std::filesystem::path identity_path;
  // The key id the transport speaks for: the key-store item name of the identity and the key id
  // of the announce attestation.
  std::string federation_key_id;
  // Applied in list order before the listening and outgoing TCP interfaces.
  std::vector<DadezaverInterfaceConfig> interfaces;
  std::chrono::seconds announce_interval{300};
  TcpAddress listen_addr;
  std::uint64_t local_epoch = 0;
  // The node's forwarding mode; always handed to the node builder.
  bool enable_transport = false;
  // Inbound links accepted at one time. When they are all taken, the oldest link that has not
  // identified its peer is closed to make room; with none, a link request is not accepted.
  std::size_t max_inbound_links = 32;
  // Inbound links one peer (the interface its link requests arrive on) may hold at once; a link
  // request beyond that is not accepted.
  std::size_t max_links_per_peer = 8;
  // Age after which entries of the send path's completion and request tables are dropped.
  std::chrono::seconds send_table_max_age{600};

  // The defaults: no peers, no extra interfaces, announce every 300 s, listen on 0.0.0.0:4242,
  // epoch 0, forwarding off.
  static DadezaverTransportConfig create(std::filesystem::path identity_path, std::string federation_key_id);

  // Appends an interface; nothing is checked until construction.
  DadezaverTransportConfig& add_interface(DadezaverInterfaceConfig interface);
};

// What one configured interface became on the node.
struct AppliedInterface {
  std::string kind;  // the interface type name, e.g. "TCPServerInterface"
  std::string name;  // e.g. "tcp-server-0.0.0.0:4242"
};

// Adds `interface` to `builder`. A shared-instance interface only records its name in the
// caller's slot of its role (the slots start empty for each construction and are shared by all
// its interfaces); asking for both roles, a radio or an I2P interface is a configuration error.
std::expected<AppliedInterface, TransportError> apply_interface_config(
    dadezaver_std::driver::builder::DadezaverNodeBuilder& builder, const DadezaverInterfaceConfig& interface,
    std::optional<std::string>& local_server, std::optional<std::string>& local_client);

// "1.2.3.4:5" or "[::1]:5".
std::string address_text(const TcpAddress& address);
std::string address_text(const UdpAddress& address);

}  // namespace dadur_edge::transport::dadezaver
