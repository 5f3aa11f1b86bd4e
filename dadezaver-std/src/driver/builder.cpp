#include "dadezaver-std/src/driver/builder.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"
#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-std/src/clock.hpp"
#include "dadezaver-std/src/file_identity_store.hpp"
#include "dadezaver-std/src/storage.hpp"

namespace dadezaver_std::driver::builder {

namespace {

constexpr const char* TARGET = "dadezaver_std::driver::builder";
using dadezaver_core::identity::Identity;
using error::Error;

config::InterfaceConfig entry(std::string type) {
  config::InterfaceConfig c;
  c.type = std::move(type);
  return c;
}

std::string os_text(std::error_code ec) { return dadur_base::secret_file::os_error_text(ec); }

}  // namespace

Identity generate_identity() {
  auto rng = dadezaver_core::traits::SystemRandom::create();
  if (!rng) std::abort();  // the operating system's random source is unusable
  auto id = Identity::generate(*rng);
  if (!id) std::abort();
  return std::move(*id);
}

std::string hex_full(const dadezaver_core::storage_types::Hash16& hash) {
  return dadur_base::hex::encode(dadur_base::ByteView(hash.data(), hash.size()));
}
std::string hex_short(const dadezaver_core::storage_types::Hash16& hash) {
  return dadur_base::hex::encode(dadur_base::ByteView(hash.data(), 8));
}

DadezaverNodeBuilder& DadezaverNodeBuilder::identity(Identity identity) {
  core_builder.identity(std::move(identity));
  has_identity_ = true;
  return *this;
}
DadezaverNodeBuilder& DadezaverNodeBuilder::storage_path(std::filesystem::path path) {
  storage_path_ = std::move(path);
  return *this;
}
DadezaverNodeBuilder& DadezaverNodeBuilder::instance_name(std::string name) {
  instance_name_ = std::move(name);
  return *this;
}
DadezaverNodeBuilder& DadezaverNodeBuilder::add_tcp_client(const boost::asio::ip::tcp::endpoint& addr) {
  auto c = entry("TCPClientInterface");
  c.target_host = addr.address().to_string();
  c.target_port = addr.port();
  interfaces.push_back(std::move(c));
  return *this;
}
DadezaverNodeBuilder& DadezaverNodeBuilder::add_tcp_server(const boost::asio::ip::tcp::endpoint& addr) {
  auto c = entry("TCPServerInterface");
  c.listen_ip = addr.address().to_string();
  c.listen_port = addr.port();
  interfaces.push_back(std::move(c));
  return *this;
}
DadezaverNodeBuilder& DadezaverNodeBuilder::add_udp_interface(const boost::asio::ip::udp::endpoint& listen,
                                                              const boost::asio::ip::udp::endpoint& forward) {
  auto c = entry("UDPInterface");
  c.listen_ip = listen.address().to_string();
  c.listen_port = listen.port();
  c.forward_ip = forward.address().to_string();
  c.forward_port = forward.port();
  interfaces.push_back(std::move(c));
  return *this;
}
DadezaverNodeBuilder& DadezaverNodeBuilder::add_auto_interface_with_config(
    const interfaces::auto_interface::AutoInterfaceConfig& cfg) {
  auto c = entry("AutoInterface");
  c.group_id = cfg.group_id;
  c.discovery_scope = cfg.discovery_scope;
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& d : v) s += (s.empty() ? "" : ",") + d;
    return s;
  };
  if (cfg.devices) c.devices = join(*cfg.devices);
  if (cfg.ignored_devices) c.ignored_devices = join(*cfg.ignored_devices);
  c.discovery_port = cfg.discovery_port;
  c.data_port = cfg.data_port;
  c.multicast_loopback = cfg.multicast_loopback;
  interfaces.push_back(std::move(c));
  return *this;
}

std::expected<std::unique_ptr<DadezaverNode>, Error> DadezaverNodeBuilder::build_sync() {
  // 1. Configuration.
  config::Config cfg;
  if (config) {
    cfg = *config;
  } else if (config_path) {
    std::error_code ec;
    auto status = std::filesystem::status(*config_path, ec);
    if (!ec && std::filesystem::exists(status)) {
      auto loaded = config::Config::load(*config_path);
      if (!loaded) return std::unexpected(loaded.error());
      cfg = std::move(*loaded);
    }
  }
  // 2. Effective settings.
  const bool transport = enable_transport.value_or(cfg.dadezaver.enable_transport);
  const bool share = shared_instance.value_or(cfg.dadezaver.shared_instance);
  const std::string instance = instance_name_.value_or(cfg.dadezaver.instance_name);
  NodeSettings settings;
  settings.flush_interval_secs = flush_interval_secs.value_or(cfg.dadezaver.flush_interval_secs);
  settings.control_channel_capacity = control_channel_capacity.value_or(cfg.dadezaver.control_channel_capacity);
  settings.data_channel_capacity = data_channel_capacity.value_or(cfg.dadezaver.data_channel_capacity);
  settings.enable_events = enable_events;
  settings.tcp_interface_option = tcp_interface_option;
  if (rpc_max_request_bytes) settings.rpc_max_request_bytes = *rpc_max_request_bytes;
  if (enable_events && (settings.control_channel_capacity == 0 || settings.data_channel_capacity == 0)) {
    return std::unexpected(Error::config("event channel capacities must be at least 1"));
  }
  storage::StorageOptions options;
  if (known_destinations_cap) {
    if (*known_destinations_cap < dadezaver_core::memory_storage::MemoryStorage::DEFAULT_IDENTITY_LIMIT) {
      return std::unexpected(Error::config(fmt::format("known_destinations_cap {} is below {}", *known_destinations_cap,
                                                       dadezaver_core::memory_storage::MemoryStorage::DEFAULT_IDENTITY_LIMIT)));
    }
    options.known_destinations_cap = *known_destinations_cap;
  }
  // 3-4. Storage.
  const std::filesystem::path dir = storage_path_ ? *storage_path_
                                    : cfg.dadezaver.storage_path ? *cfg.dadezaver.storage_path
                                                                 : config::Config::default_config_dir() / "storage";
  auto store = storage::Storage::create(dir, options);
  if (!store) return std::unexpected(store.error());
  // 5. Clock, sharing its origin with interface pacing when nobody set that yet.
  const auto start = std::chrono::steady_clock::now();
  interfaces::CLOCK_ANCHOR.set_if_unset(start);
  // 6. Interfaces: the configuration's, then the builder's.
  std::vector<config::InterfaceConfig> list;
  for (const auto& [name, c] : cfg.interfaces) list.push_back(c);
  for (const auto& c : interfaces) list.push_back(c);
  // 7. Transport identity.
  file_identity_store::FileIdentityStore id_store(dir);
  if (has_identity_ && core_builder.identity()) {
    const auto& id = *core_builder.identity();
    if (write_identity_file) {
      (void)id_store.save(id);
    } else if (auto existing = id_store.load(); existing && existing->identity && existing->identity->hash() == id.hash()) {
      (void)id_store.wipe();
    }
  } else {
    auto loaded = id_store.load();
    if (!loaded) return std::unexpected(Error::storage(fmt::format("failed to load identity: {}", os_text(loaded.error()))));
    std::optional<Identity> id = std::move(loaded->identity);
    if (id) {
      dadur_base::log::info(TARGET, fmt::format("Loaded transport identity: {}", hex_short(id->hash())));
    } else {
      if (loaded->wrong_size) {
        // Never write over an unusable identity file: keep it aside for the operator.
        auto kept = id_store.set_aside();
        if (!kept) return std::unexpected(Error::storage(fmt::format("failed to save identity: {}", os_text(kept.error()))));
        dadur_base::log::warn(TARGET, fmt::format("Unusable transport_identity kept as {}", kept->string()));
      }
      id = generate_identity();
      if (auto saved = id_store.save(*id); !saved) {
        return std::unexpected(Error::storage(fmt::format("failed to save identity: {}", os_text(saved.error()))));
      }
      dadur_base::log::info(TARGET, fmt::format("Generated new transport identity: {}", hex_short(id->hash())));
    }
    dadur_base::log::info(TARGET, "", {{"event", "IDENTITY"}, {"node", hex_full(id->hash())}});
    core_builder.identity(std::move(*id));
  }
  // 8. Engine.
  core_builder.transport_config.enable_transport = transport;
  core_builder.respond_to_probes = cfg.dadezaver.respond_to_probes;
  if (max_incoming_resource_size) core_builder.max_incoming_resource_size = *max_incoming_resource_size;
  auto rng = dadezaver_core::traits::SystemRandom::create();
  if (!rng) return std::unexpected(Error::config("operating system random source unavailable"));
  auto core = core_builder.build(std::move(*rng), clock::SystemClock(start), std::move(*store));
  // 9-10. Node.
  auto node = DadezaverNode::create(std::move(core), std::move(list), settings);
  if (!node) return std::unexpected(node.error());
  (*node)->ifac_salt = cfg.dadezaver.ifac_salt;
  if (share) (*node)->share_instance = instance;
  if (connect_to_shared_instance) (*node)->connect_to_shared_instance = connect_to_shared_instance;
  return node;
}

}  // namespace dadezaver_std::driver::builder
