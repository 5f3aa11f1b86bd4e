#include "edge/transport/dadezaver/config.hpp"

#include <fmt/format.h>

#include "base/src/overloaded.hpp"
#include "dadezaver-std/src/driver/builder.hpp"
#include "dadezaver-std/src/interfaces/auto_interface/auto_interface.hpp"

namespace dadur_edge::transport::dadezaver {
namespace {

constexpr std::string_view kLocalConflict =
    "Local interface conflict: transport is configured as both Local server and Local client (mutually "
    "exclusive on one node)";

constexpr std::string_view kI2pRefused =
    "I²P interface configured but Phase 3 runtime is not yet implemented; the feature gate exists for v0.12.0 "
    "typed surface compatibility only. See the edge transport design notes for the I²P plan.";

// "a, b,c" -> {"a", "b", "c"}; blanks around names and empty names are dropped.
std::vector<std::string> device_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const auto first = item.find_first_not_of(' ');
    const auto last = item.find_last_not_of(' ');
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

template <typename Address>
std::string endpoint_text(const Address& address) {
  const auto ip = address.address();
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), address.port());
  return fmt::format("{}:{}", ip.to_string(), address.port());
}

}  // namespace

std::string address_text(const TcpAddress& address) { return endpoint_text(address); }
std::string address_text(const UdpAddress& address) { return endpoint_text(address); }

DadezaverTransportConfig DadezaverTransportConfig::create(std::filesystem::path identity_path,
                                                          std::string federation_key_id) {
  DadezaverTransportConfig config;
  config.identity_path = std::move(identity_path);
  config.federation_key_id = std::move(federation_key_id);
  config.listen_addr = TcpAddress(boost::asio::ip::make_address_v4("0.0.0.0"), 4242);
  return config;
}

DadezaverTransportConfig& DadezaverTransportConfig::add_interface(DadezaverInterfaceConfig interface) {
  interfaces.push_back(std::move(interface));
  return *this;
}

std::expected<AppliedInterface, TransportError> apply_interface_config(
    dadezaver_std::driver::builder::DadezaverNodeBuilder& builder, const DadezaverInterfaceConfig& interface,
    std::optional<std::string>& local_server, std::optional<std::string>& local_client) {
  using Result = std::expected<AppliedInterface, TransportError>;
  return std::visit(
      dadur_base::Overloaded{
          [&](const AutoInterface& c) -> Result {
            dadezaver_std::interfaces::auto_interface::AutoInterfaceConfig ac;
            if (c.group_id) ac.group_id = *c.group_id;
            if (c.discovery_scope) ac.discovery_scope = *c.discovery_scope;
            if (c.discovery_port) ac.discovery_port = *c.discovery_port;
            if (c.data_port) ac.data_port = *c.data_port;
            if (c.multicast_loopback) ac.multicast_loopback = *c.multicast_loopback;
            if (c.devices) ac.devices = device_list(*c.devices);
            if (c.ignored_devices) ac.ignored_devices = device_list(*c.ignored_devices);
            builder.add_auto_interface_with_config(ac);
            return AppliedInterface{"AutoInterface", "auto"};
          },
          [&](const TcpServerInterface& c) -> Result {
            builder.add_tcp_server(c.listen);
            return AppliedInterface{"TCPServerInterface", fmt::format("tcp-server-{}", address_text(c.listen))};
          },
          [&](const TcpClientInterface& c) -> Result {
            builder.add_tcp_client(c.target);
            return AppliedInterface{"TCPClientInterface", fmt::format("tcp-client-{}", address_text(c.target))};
          },
          [&](const UdpInterface& c) -> Result {
            builder.add_udp_interface(c.listen, c.forward);
            return AppliedInterface{"UDPInterface", fmt::format("udp-{}", address_text(c.listen))};
          },
          [&](const LocalInterface& c) -> Result {
            if (c.server) {
              if (local_client) return std::unexpected(TransportError::config(std::string(kLocalConflict)));
              local_server = c.instance_name;
            } else {
              if (local_server) return std::unexpected(TransportError::config(std::string(kLocalConflict)));
              local_client = c.instance_name;
            }
            return AppliedInterface{"LocalInterface",
                                    fmt::format("local-{}-{}", c.server ? "server" : "client", c.instance_name)};
          },
          [&](const RadioNodeInterface& c) -> Result {
            return std::unexpected(TransportError::config(fmt::format(
                "RadioNode interface configured ({} @ {} MHz, SF{}/CR{}/BW{}kHz, {} dBm) but the node builder has "
                "no operation for RadioNode interfaces; configure RadioNode through the node's ini configuration "
                "file. The kind exists for v0.12.0 typed-surface compatibility until the builder gains that "
                "operation.",
                c.port.string(), c.frequency_mhz, c.spreading_factor, c.coding_rate, c.bandwidth_khz,
                c.tx_power_dbm)));
          },
          [&](const I2pInterface&) -> Result {
            return std::unexpected(TransportError::config(std::string(kI2pRefused)));
          },
      },
      interface);
}

}  // namespace dadur_edge::transport::dadezaver
