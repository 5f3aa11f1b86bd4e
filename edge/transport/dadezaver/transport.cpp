#include "edge/transport/dadezaver/transport.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "dadezaver-std/src/driver/builder.hpp"
#include "dadezaver-std/src/driver/driver.hpp"
#include "edge/identity.hpp"
#include "edge/transport/dadezaver/addressing.hpp"
#include "edge/transport/dadezaver/attestation.hpp"
#include "edge/transport/dadezaver/identity.hpp"
#include "edge/transport/dadezaver/transport_internal.hpp"
#include "edge/transport/store_and_forward.hpp"

namespace dadur_edge::transport::dadezaver {

namespace {

constexpr std::string_view kNoSigner =
    "Dadezaver transport requires a federation signer for v7.0.0 explicit-hash addressing — no fallback to the "
    "legacy keystore-derived destination is supported (peers would diverge on routability)";

}  // namespace

std::size_t TransportTables::prune_older_than(Clock::time_point cutoff) {
  std::size_t removed = 0;
  removed += completed_resources.with([&](auto& m) { return std::erase_if(m, [&](const auto& kv) { return kv.second < cutoff; }); });
  removed += request_responses.with([&](auto& m) { return std::erase_if(m, [&](const auto& kv) { return kv.second.at < cutoff; }); });
  removed += timed_out_requests.with([&](auto& m) { return std::erase_if(m, [&](const auto& kv) { return kv.second < cutoff; }); });
  return removed;
}

std::filesystem::path storage_directory_for(const std::filesystem::path& identity_path) {
  const auto parent = identity_path.parent_path();
  // A file-system root has itself as parent: no directory of its own.
  if (parent.empty() || parent == identity_path) return std::filesystem::path(".") / "dadezaver_storage";
  return parent / "dadezaver_storage";
}

struct DadezaverTransport::Parts {
  DadezaverTransportConfig config;
  std::shared_ptr<dadezaver_std::driver::DadezaverNode> node;
  dadur_base::Bytes announce_app_data;
  std::optional<dadezaver_std::driver::EventReceiver> receiver;
  DadezaverAuth auth;
  std::vector<RegisteredInterface> interfaces;
  DestinationHash destination_hash{};
  std::array<std::uint8_t, 64> identity_public_key{};
};

DadezaverTransport::DadezaverTransport(Parts parts)
    : config_(std::move(parts.config)),
      node_(std::move(parts.node)),
      announce_app_data_(std::move(parts.announce_app_data)),
      events_(std::make_unique<EventSlot>()),
      peers_(std::make_shared<PeerTable>()),
      tables_(std::make_shared<TransportTables>()),
      peer_directory_(std::move(parts.auth.peer_directory)),
      rooting_directory_(std::move(parts.auth.rooting_directory)),
      event_bus_(std::move(parts.auth.event_bus)),
      reachability_(std::move(parts.auth.reachability)),
      interface_specs_(std::move(parts.interfaces)),
      blackhole_rules_(std::move(parts.auth.blackhole_rules)),
      destination_hash_(parts.destination_hash),
      identity_public_key_(parts.identity_public_key),
      started_at_(std::chrono::steady_clock::now()),
      hybrid_policy_(parts.auth.hybrid_policy) {
  events_->receiver = std::move(parts.receiver);
  if (rooting_directory_) rooting_pool_ = std::make_unique<boost::asio::thread_pool>(1);
}

DadezaverTransport::~DadezaverTransport() {
  if (rooting_pool_) rooting_pool_->join();
}

std::expected<std::shared_ptr<DadezaverTransport>, TransportError> DadezaverTransport::create(
    DadezaverTransportConfig config, DadezaverAuth auth) {
  using dadezaver_std::driver::builder::DadezaverNodeBuilder;

  // An attestation no announce can carry would leave the node unreachable: refuse it before
  // anything is written.
  if (auto fits = attestation::check_attestation_fits(config.federation_key_id, config.local_epoch); !fits) {
    return std::unexpected(fits.error());
  }

  // 1-2. The transport identity.
  auto identity = auth.transport_keystore
                      ? load_or_adopt_or_generate_identity_with_keystore(config.identity_path, config.federation_key_id,
                                                                         *auth.transport_keystore)
                      : load_or_generate_identity(config.identity_path);
  if (!identity) return std::unexpected(identity.error());
  const std::array<std::uint8_t, 64> public_key = identity->public_key_bytes();
  std::array<std::uint8_t, 32> transport_ed25519{};
  std::copy(public_key.begin() + 32, public_key.end(), transport_ed25519.begin());

  // 3. The announce attestation; it must fit in an announce, or every announce would fail.
  dadur_base::Bytes app_data;
  if (auth.federation_signer) {
    auto built = attestation::build_local_attestation(*auth.federation_signer, transport_ed25519,
                                                      config.federation_key_id, config.local_epoch);
    if (!built) return std::unexpected(built.error());
    if (built->size() > attestation::ANNOUNCE_APP_DATA_LIMIT) {
      return std::unexpected(TransportError::config(
          fmt::format("announce attestation is {} bytes, over the {}-byte announce app-data limit", built->size(),
                      attestation::ANNOUNCE_APP_DATA_LIMIT)));
    }
    app_data = std::move(*built);
  } else {
    dadur_base::log::warn(LOG_TARGET,
                          "Dadezaver transport built without a federation signer; its announce carries no attestation "
                          "and rooting peers will drop it (AV-42 fail-honest)");
  }

  // 4-5. The node builder.
  DadezaverNodeBuilder builder;
  builder.identity(*identity);
  builder.storage_path(storage_directory_for(config.identity_path));
  builder.enable_transport = config.enable_transport;
  builder.max_incoming_resource_size = MAX_INCOMING_RESOURCE_SIZE;
  // A keystore identity never reaches the node's storage directory in the clear.
  if (auth.transport_keystore) builder.write_identity_file = false;

  // 6-8. Interfaces: the extra ones, the listener, the bootstrap peers.
  std::vector<RegisteredInterface> interfaces;
  auto registered = [&](const std::string& name, const std::string& kind) {
    interfaces.push_back(RegisteredInterface{TransportStats::minimal(name, kind, "online", 0, 0), kind,
                                             interfaces.size()});
  };
  std::optional<std::string> local_server;
  std::optional<std::string> local_client;
  for (const auto& extra : config.interfaces) {
    auto applied = apply_interface_config(builder, extra, local_server, local_client);
    if (!applied) return std::unexpected(applied.error());
    registered(applied->name, applied->kind);
  }
  builder.add_tcp_server(config.listen_addr);
  registered("tcp-server-" + address_text(config.listen_addr), "TCPServerInterface");
  for (const auto& peer : config.bootstrap_peers) {
    builder.add_tcp_client(peer);
    registered("tcp-client-" + address_text(peer), "TCPClientInterface");
  }
  // 9. Shared instance.
  if (local_server) {
    builder.shared_instance = true;
    builder.instance_name(*local_server);
  }
  if (local_client) builder.connect_to_shared_instance = *local_client;

  // 10. The node.
  auto built = builder.build_sync();
  if (!built) return std::unexpected(TransportError::config(fmt::format("dadezaver node build: {}", built.error().to_string())));
  std::shared_ptr<dadezaver_std::driver::DadezaverNode> node(std::move(*built));
  if (!auth.federation_signer) return std::unexpected(TransportError::config(std::string(kNoSigner)));

  // 11-15. The inbound destination at the ordinary "dadur" / "edge" hash of the transport
  // identity, answering link requests; peers learn it from the rooted announce.
  auto destination = addressing::edge_inbound_destination(*identity);
  if (!destination) {
    return std::unexpected(TransportError::config(
        fmt::format("destination build: {}", dadezaver_core::destination::to_string(destination.error()))));
  }
  const DestinationHash destination_hash = destination->hash.bytes;
  node->register_destination_at(std::move(*destination));

  // 16. The event receiver.
  auto receiver = node->take_event_receiver();
  if (!receiver) return std::unexpected(TransportError::config("event receiver unavailable"));

  // 17. Start.
  if (auto started = node->start(); !started) {
    return std::unexpected(TransportError::io(fmt::format("dadezaver node start: {}", started.error().to_string())));
  }
  const dadezaver_core::destination::DestinationHash dest_display{destination_hash};
  dadur_base::log::info(LOG_TARGET, "Dadezaver transport node started",
                        {{"addr", address_text(config.listen_addr)}, {"dest", dest_display.to_string()}});

  // 19. Assemble; the signer and the keystore go here.
  auth.federation_signer.reset();
  auth.transport_keystore.reset();
  Parts parts{std::move(config), std::move(node), std::move(app_data), std::move(receiver), std::move(auth),
              std::move(interfaces), destination_hash, public_key};
  return std::shared_ptr<DadezaverTransport>(new DadezaverTransport(std::move(parts)));
}

DadezaverTransport& DadezaverTransport::with_store_and_forward(
    std::shared_ptr<store_and_forward::StoreAndForward> store, bool enabled) {
  store_and_forward_ = std::move(store);
  store_and_forward_enabled_ = enabled;
  return *this;
}

DadezaverTransport& DadezaverTransport::with_send_timings(SendTimings timings) {
  send_timings_ = timings;
  return *this;
}

std::optional<TransportStats> DadezaverTransport::transport_stats(std::size_t index) const {
  std::lock_guard lock(interface_specs_mutex_);
  return find_transport_stats(interface_specs_, index);
}

std::vector<RegisteredInterface> DadezaverTransport::interface_specs() const {
  std::lock_guard lock(interface_specs_mutex_);
  return interface_specs_;
}

boost::asio::awaitable<std::optional<std::string>> DadezaverTransport::peer_key_id_for_dest_hash(
    DestinationHash dest_hash) const {
  auto guard = co_await peers_->mutex.lock();
  co_return key_id_for_dest_hash(peers_->map, dest_hash);
}

TableSizes DadezaverTransport::table_sizes() const {
  auto size = [](const auto& locked) { return locked.with([](const auto& v) { return v.size(); }); };
  const auto& t = *tables_;
  return TableSizes{size(t.established_links),  size(t.completed_resources), size(t.link_established_at),
                    size(t.link_peers),         size(t.request_responses),   size(t.timed_out_requests),
                    size(t.inbound_links)};
}

}  // namespace dadur_edge::transport::dadezaver
