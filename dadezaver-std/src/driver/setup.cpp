// Interface start-up: the configured entries become running interface tasks, plus the local
// shared-instance server with its RPC service (or the client of another instance) and the
// traffic counter.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-core/src/radionode/radionode.hpp"
#include "dadezaver-std/src/driver/driver.hpp"
#include "dadezaver-std/src/interfaces/auto_interface/orchestrator.hpp"
#include "dadezaver-std/src/interfaces/local.hpp"
#include "dadezaver-std/src/interfaces/radionode.hpp"
#include "dadezaver-std/src/interfaces/serial.hpp"
#include "dadezaver-std/src/interfaces/tcp.hpp"
#include "dadezaver-std/src/interfaces/udp.hpp"
#include "dadezaver-std/src/rpc/handlers.hpp"
#include "dadezaver-std/src/rpc/rpc.hpp"

namespace dadezaver_std::driver {

namespace {

constexpr const char* TARGET = "dadezaver_std::driver";
using error::Error;

// "ip:port" with a dotted IPv4 address or a bracketed IPv6 address; no name resolution.
template <typename Endpoint>
std::expected<Endpoint, std::string> parse_socket_address(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string("invalid socket address syntax"));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address syntax"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return std::unexpected(std::string("invalid socket address syntax"));
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec || (text.front() == '[') != addr.is_v6()) return std::unexpected(std::string("invalid socket address syntax"));
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    return std::unexpected(std::string("invalid socket address syntax"));
  }
  return Endpoint(addr, static_cast<std::uint16_t>(p));
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

Error io(const interfaces::IoError& e) { return Error::io(e.code); }

}  // namespace

std::expected<interfaces::InterfaceRegistry, Error> DadezaverNode::initialize_interfaces(
    const interfaces::InterfaceIdCounter& next_id, const interfaces::NewInterfaceSender& registration,
    const interfaces::ReconnectSender& reconnect) {
  if (share_instance && connect_to_shared_instance) {
    return std::unexpected(Error::config("cannot both share_instance and connect_to_shared_instance"));
  }
  const auto& ex = *executor_;
  interfaces::InterfaceRegistry registry;
  // Every access code is derived before any interface starts: a protected interface never
  // runs open because its code could not be made.
  std::vector<std::optional<dadezaver_core::ifac::IfacConfig>> ifacs(interface_configs_.size());
  for (std::size_t pos = 0; pos < interface_configs_.size(); ++pos) {
    const auto& entry = interface_configs_[pos];
    if (!entry.enabled) continue;
    auto ifac = build_ifac_config(entry, ifac_salt);
    if (!ifac) return std::unexpected(Error::config(fmt::format("Failed to create IFAC config: {}", ifac.error())));
    ifacs[pos] = std::move(*ifac);
  }

  if (!connect_to_shared_instance) {
    for (std::size_t pos = 0; pos < interface_configs_.size(); ++pos) {
      const auto& c = interface_configs_[pos];
      if (!c.enabled) continue;
      const InterfaceId id = pos;
      if (c.type == "UDPInterface") {
        if (!c.listen_port) return std::unexpected(Error::config("UDPInterface requires listen_port"));
        if (!c.forward_ip) return std::unexpected(Error::config("UDPInterface requires forward_ip"));
        if (!c.forward_port) return std::unexpected(Error::config("UDPInterface requires forward_port"));
        auto listen = parse_socket_address<boost::asio::ip::udp::endpoint>(
            fmt::format("{}:{}", c.listen_ip.value_or("0.0.0.0"), *c.listen_port));
        if (!listen) return std::unexpected(Error::config(fmt::format("UDPInterface invalid listen address: {}", listen.error())));
        auto forward = parse_socket_address<boost::asio::ip::udp::endpoint>(fmt::format("{}:{}", *c.forward_ip, *c.forward_port));
        if (!forward) return std::unexpected(Error::config(fmt::format("UDPInterface invalid forward address: {}", forward.error())));
        auto h = interfaces::udp::spawn_udp_interface(ex, id, fmt::format("udp_{}", pos), *listen, *forward);
        if (!h) return std::unexpected(io(h.error()));
        dadur_base::log::info(TARGET, fmt::format("UDP interface listening on {}:{}, forwarding to {}:{}",
                                                  listen->address().to_string(), listen->port(),
                                                  forward->address().to_string(), forward->port()));
        registry.register_handle(std::move(*h));
      } else if (c.type == "TCPClientInterface") {
        if (!c.target_host) return std::unexpected(Error::config("TCPClientInterface requires target_host"));
        if (!c.target_port) return std::unexpected(Error::config("TCPClientInterface requires target_port"));
        const std::string address = fmt::format("{}:{}", *c.target_host, *c.target_port);
        boost::asio::io_context resolver_io;
        boost::asio::ip::tcp::resolver resolver(resolver_io);
        boost::system::error_code ec;
        auto results = resolver.resolve(*c.target_host, std::to_string(*c.target_port), ec);
        if (ec) return std::unexpected(Error::config(fmt::format("cannot resolve {}: {}", address, ec.message())));
        if (results.empty()) return std::unexpected(Error::config(fmt::format("no addresses for {}", address)));
        interfaces::tcp::TcpClientParams params;
        params.max_reconnect_tries = c.max_reconnect_tries;
        params.name = fmt::format("tcp_client_{}", pos);
        params.reconnect_interval = std::chrono::seconds(c.reconnect_interval_secs.value_or(5));
        params.connect_timeout = std::chrono::seconds(5);
        params.target = results.begin()->endpoint();
        params.id = id;
        params.channel_capacity = c.buffer_size.value_or(256);
        params.reconnect_notifier = reconnect;
        const std::string target = interfaces::tcp::endpoint_text(params.target);
        auto h = interfaces::tcp::spawn_tcp_client_with_reconnect(ex, std::move(params));
        if (!h) return std::unexpected(io(h.error()));
        dadur_base::log::info(TARGET, fmt::format("TCP client interface for {} (reconnect enabled)", target));
        registry.register_handle(std::move(*h));
      } else if (c.type == "TCPServerInterface") {
        if (!c.listen_port) return std::unexpected(Error::config("TCPServerInterface requires listen_port"));
        auto listen = parse_socket_address<boost::asio::ip::tcp::endpoint>(
            fmt::format("{}:{}", c.listen_ip.value_or("0.0.0.0"), *c.listen_port));
        if (!listen) return std::unexpected(Error::config(fmt::format("invalid listen address: {}", listen.error())));
        auto r = interfaces::tcp::spawn_tcp_server(ex, *listen, next_id, registration, c.buffer_size.value_or(256),
                                                   ifacs[pos]);
        if (!r) return std::unexpected(io(r.error()));
      } else if (c.type == "SerialInterface") {
        if (!c.port) return std::unexpected(Error::config("SerialInterface requires port"));
        interfaces::serial::SerialInterfaceConfig sc;
        sc.name = fmt::format("serial_{}", pos);
        sc.port = *c.port;
        sc.id = id;
        sc.speed = c.speed.value_or(9600);
        const auto bits = c.databits.value_or(8);
        sc.data_bits = bits == 5   ? interfaces::serial::DataBits::Five
                       : bits == 6 ? interfaces::serial::DataBits::Six
                       : bits == 7 ? interfaces::serial::DataBits::Seven
                                   : interfaces::serial::DataBits::Eight;
        sc.parity = interfaces::serial::parse_parity(c.parity.value_or("N"));
        sc.stop_bits = c.stopbits.value_or(1) == 2 ? interfaces::serial::StopBits::Two : interfaces::serial::StopBits::One;
        sc.channel_capacity = c.buffer_size.value_or(64);
        sc.reconnect_notifier = reconnect;
        if (c.frequency) {
          interfaces::serial::SerialRadioSettings radio;
          radio.frequency = *c.frequency;
          radio.bandwidth = c.bandwidth.value_or(125000);
          radio.spreading_factor = c.spreading_factor.value_or(7);
          radio.coding_rate = c.coding_rate.value_or(5);
          radio.tx_power = c.tx_power.value_or(17);
          radio.csma_enabled = c.csma_enabled.value_or(true);
          sc.radio = radio;
        }
        const auto speed = sc.speed;
        auto h = interfaces::serial::spawn_serial_interface(ex, std::move(sc));
        if (!h) return std::unexpected(io(h.error()));
        h->info.bitrate = speed;
        dadur_base::log::info(TARGET, fmt::format("Serial interface on {} (speed={} baud)", *c.port, speed));
        registry.register_handle(std::move(*h));
      } else if (c.type == "RadioNodeInterface") {
        if (!c.port) return std::unexpected(Error::config("RadioNodeInterface requires port"));
        if (!c.frequency) return std::unexpected(Error::config("RadioNodeInterface requires frequency"));
        if (*c.frequency > 0xFFFFFFFFull) {
          return std::unexpected(Error::config(fmt::format("frequency {} exceeds u32 range", *c.frequency)));
        }
        if (!c.bandwidth) return std::unexpected(Error::config("RadioNodeInterface requires bandwidth"));
        if (!c.spreading_factor) return std::unexpected(Error::config("RadioNodeInterface requires spreading_factor"));
        if (!c.coding_rate) return std::unexpected(Error::config("RadioNodeInterface requires coding_rate"));
        const int tx_power = c.tx_power.value_or(0);
        if (tx_power < 0) return std::unexpected(Error::config(fmt::format("tx_power {} out of range (0-37)", tx_power)));
        const auto freq = static_cast<std::uint32_t>(*c.frequency);
        if (auto v = dadezaver_core::radionode::validate_config(freq, *c.bandwidth, static_cast<std::uint8_t>(tx_power),
                                                                *c.spreading_factor, *c.coding_rate);
            !v) {
          return std::unexpected(Error::config(fmt::format("RadioNodeInterface: {}", dadezaver_core::radionode::to_string(v.error()))));
        }
        auto limit = [](std::optional<double> percent) -> std::optional<std::uint16_t> {
          if (!percent) return std::nullopt;
          double v = *percent * 100.0;
          if (!(v > 0)) v = 0;
          if (v > 65535) v = 65535;
          return static_cast<std::uint16_t>(v);
        };
        interfaces::radionode::RadioNodeInterfaceConfig rc;
        rc.name = fmt::format("radionode_{}", pos);
        rc.port = *c.port;
        rc.id = id;
        rc.channel_capacity = c.buffer_size.value_or(64);
        rc.reconnect_notifier = reconnect;
        rc.st_alock = limit(c.airtime_limit_short);
        rc.lt_alock = limit(c.airtime_limit_long);
        rc.frequency = freq;
        rc.bandwidth = *c.bandwidth;
        rc.flow_control = c.flow_control.value_or(false);
        rc.tx_power = static_cast<std::uint8_t>(tx_power);
        rc.spreading_factor = *c.spreading_factor;
        rc.coding_rate = *c.coding_rate;
        auto h = interfaces::radionode::spawn_radionode_interface(ex, std::move(rc));
        if (!h) return std::unexpected(io(h.error()));
        dadur_base::log::info(TARGET, fmt::format("RadioNode interface on {} (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} dBm)",
                                                  *c.port, freq, *c.spreading_factor, *c.bandwidth, *c.coding_rate,
                                                  tx_power));
        registry.register_handle(std::move(*h));
      } else if (c.type == "AutoInterface") {
        interfaces::auto_interface::AutoInterfaceConfig ac;
        ac.group_id = c.group_id.value_or("dadezaver");
        ac.discovery_scope = c.discovery_scope.value_or("link");
        ac.discovery_port = c.discovery_port.value_or(29716);
        ac.data_port = c.data_port.value_or(42671);
        if (c.devices) ac.devices = split_list(*c.devices);
        if (c.ignored_devices) ac.ignored_devices = split_list(*c.ignored_devices);
        ac.multicast_loopback = c.multicast_loopback.value_or(false);
        auto_interface_watch_.emplace(interfaces::auto_interface::orchestrator::spawn_auto_interface(ex, next_id, registration, ac));
        dadur_base::log::info(TARGET, "AutoInterface: starting orchestrator");
      } else {
        dadur_base::log::warn(TARGET, fmt::format("Unknown interface type: {}", c.type));
      }
    }
  } else {
    dadur_base::log::info(TARGET, "Shared instance client mode \u2014 skipping config interfaces");
    const InterfaceId id = interfaces::next_id(next_id);
    auto h = interfaces::local::spawn_local_client(ex, id, *connect_to_shared_instance, 4096);
    if (!h) return std::unexpected(io(h.error()));
    dadur_base::log::info(TARGET, fmt::format("Connected to shared instance '{}'", *connect_to_shared_instance));
    registry.register_handle(std::move(*h));
  }

  if (share_instance) {
    auto r = interfaces::local::spawn_local_server(ex, *share_instance, next_id, registration, 4096);
    if (!r) return std::unexpected(io(r.error()));
    std::optional<dadur_base::SecretArray<32>> key;
    std::string key_error;
    {
      std::lock_guard lock(core_->mutex);
      auto private_key = core_->core.node_identity().private_key_bytes();
      if (private_key) {
        std::array<std::uint8_t, 32> digest{};
        SHA256(private_key->data(), private_key->size(), digest.data());
        key.emplace(std::span<const std::uint8_t, 32>(digest));
        OPENSSL_cleanse(digest.data(), digest.size());
      } else {
        key_error = std::string(dadezaver_core::identity::to_string(private_key.error()));
      }
    }
    if (!key) {
      dadur_base::log::warn(TARGET, fmt::format("Cannot derive RPC authkey (no private key: {}), RPC server disabled", key_error));
    } else {
      auto ctx = std::make_shared<rpc::connection::ConnectionContext>();
      ctx->key = *key;
      ctx->max_request_bytes = settings_.rpc_max_request_bytes;
      auto engine = core_;
      auto counters = interface_counters_;
      auto status = interface_online_;
      const auto start = created_at_;
      std::optional<dadur_base::async::watch::Receiver<std::size_t>> peers;
      if (auto_interface_watch_) peers.emplace(*auto_interface_watch_);
      auto peer_watch = std::make_shared<std::optional<dadur_base::async::watch::Receiver<std::size_t>>>(std::move(peers));
      ctx->handler = [engine, counters, status, start, peer_watch](const rpc::pickle::RpcRequest& req,
                                                                   rpc::pickle::Codec codec) {
        std::lock_guard lock(engine->mutex);
        const std::uint64_t auto_peers = *peer_watch ? (*peer_watch)->borrow() : 0;
        rpc::handlers::InterfaceMaps maps{counters, &status->mutex, &status->online};
        return rpc::handlers::handle_request(req, engine->core, start, maps, auto_peers, codec);
      };
      if (auto s = rpc::spawn_rpc_server(ex, *share_instance, std::move(ctx)); !s) {
        dadur_base::log::warn(TARGET, fmt::format("Failed to start RPC server: {}", s.error().message()));
      }
    }
  }
  interfaces::spawn_traffic_counter(interface_counters_);
  return registry;
}

}  // namespace dadezaver_std::driver
