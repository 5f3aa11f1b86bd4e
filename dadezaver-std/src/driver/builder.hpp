// Assembles a node: configuration (given, read from a file, or the defaults), storage
// directory, node clock, transport identity (given, loaded or generated), engine, node object.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/node/builder.hpp"
#include "dadezaver-std/src/config.hpp"
#include "dadezaver-std/src/driver/driver.hpp"
#include "dadezaver-std/src/interfaces/auto_interface/auto_interface.hpp"

namespace dadezaver_std::driver::builder {

class DadezaverNodeBuilder {
 public:
  dadezaver_core::node::NodeCoreBuilder core_builder;
  std::optional<config::Config> config;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::filesystem::path> storage_path_;
  std::vector<config::InterfaceConfig> interfaces;
  std::optional<std::string> instance_name_;
  std::optional<std::string> connect_to_shared_instance;
  std::optional<std::uint64_t> tcp_interface_option;
  std::optional<std::uint64_t> flush_interval_secs;
  std::optional<std::size_t> control_channel_capacity;
  std::optional<std::size_t> data_channel_capacity;
  bool enable_events = true;
  std::optional<bool> enable_transport;
  std::optional<bool> shared_instance;
  // False keeps a caller-supplied identity out of the identity file; a file that holds that
  // identity is then wiped.
  bool write_identity_file = true;
  // Largest advertised resource the engine accepts; the engine's default when unset.
  std::optional<std::uint64_t> max_incoming_resource_size;
  // Upper bound of the known-destinations table; at least the engine's identity limit.
  std::optional<std::size_t> known_destinations_cap;
  // Largest RPC request body after the handshake.
  std::optional<std::size_t> rpc_max_request_bytes;

  DadezaverNodeBuilder& identity(dadezaver_core::identity::Identity identity);
  DadezaverNodeBuilder& storage_path(std::filesystem::path path);
  DadezaverNodeBuilder& instance_name(std::string name);
  DadezaverNodeBuilder& add_tcp_client(const boost::asio::ip::tcp::endpoint& addr);
  DadezaverNodeBuilder& add_tcp_server(const boost::asio::ip::tcp::endpoint& addr);
  DadezaverNodeBuilder& add_udp_interface(const boost::asio::ip::udp::endpoint& listen,
                                          const boost::asio::ip::udp::endpoint& forward);
  DadezaverNodeBuilder& add_auto_interface_with_config(const interfaces::auto_interface::AutoInterfaceConfig& cfg);

  std::expected<std::unique_ptr<DadezaverNode>, error::Error> build_sync();

 private:
  bool has_identity_ = false;
};

// A fresh identity from the operating system's random source.
dadezaver_core::identity::Identity generate_identity();
// 32 and 16 lower-case hexadecimal digits of an identity hash.
std::string hex_full(const dadezaver_core::storage_types::Hash16& hash);
std::string hex_short(const dadezaver_core::storage_types::Hash16& hash);

}  // namespace dadezaver_std::driver::builder
