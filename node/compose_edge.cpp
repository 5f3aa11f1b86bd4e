#include "node/compose_edge.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "dadur-keyring/src/transport_identity.hpp"
#include "edge/edge.hpp"
#include "edge/identity.hpp"
#include "edge/inbound/directory_adapter.hpp"
#include "edge/inbound/rooting_directory.hpp"
#include "edge/outbound/adapter.hpp"
#include "edge/transport/dadezaver/transport.hpp"
#include "edge/transport/store_and_forward.hpp"
#include "edge/verify.hpp"
#include "node/compose.hpp"
#include "node/peer.hpp"
#include "persist/engine/blackhole_store.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/async.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/outbound_queue.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"

namespace dadur_server::compose {

namespace dz = dadur_edge::transport::dadezaver;

struct NodeEdge {
  std::shared_ptr<dadur_edge::Edge> edge;
  std::array<std::uint8_t, 64> transport_public_key{};
  std::shared_ptr<dz::DadezaverTransport> transport;
};

namespace {

dz::TcpAddress tcp_address(const config::SocketAddr& address) {
  return dz::TcpAddress(boost::asio::ip::make_address(address.ip_string()), address.port);
}

// The engine's deny list as the Dadezaver transport reads it (both edge interfaces): each call
// runs the store operation on the engine's blocking pool.
class EngineBlackholeRules final : public dz::BlackholeRuleStore {
 public:
  explicit EngineBlackholeRules(dadur_persist::engine::BackendDispatch backend) : backend_(std::move(backend)) {}

  boost::asio::awaitable<std::expected<std::uint64_t, std::string>> blackhole_prune_expired(
      dadur_base::rfc3339::Instant now) override {
    auto pruned = co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), [&] {
      return dadur_persist::engine::blackhole_store::blackhole_prune_expired(backend_, now);
    });
    if (!pruned) co_return std::unexpected(pruned.error().to_string());
    co_return *pruned;
  }
  boost::asio::awaitable<std::expected<std::vector<Record>, std::string>> blackhole_list() override {
    auto listed = co_await dadur_persist::store::run_blocking(
        dadur_persist::engine::blocking_pool(), [&] { return dadur_persist::engine::blackhole_store::blackhole_list(backend_); });
    if (!listed) co_return std::unexpected(listed.error().to_string());
    co_return std::move(*listed);
  }
  boost::asio::awaitable<std::expected<void, std::string>> blackhole_record_hit(dadur_base::Bytes identity_hash) override {
    auto hit = co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), [&] {
      return dadur_persist::engine::blackhole_store::blackhole_record_hit(backend_, identity_hash);
    });
    if (!hit) co_return std::unexpected(hit.error().to_string());
    co_return std::expected<void, std::string>{};
  }

 private:
  dadur_persist::engine::BackendDispatch backend_;
};

// The stores the edge works on, over the engine's back end (SQLite or PostgreSQL): the store
// itself, its federation directory and its durable outbound queue.
struct EdgeStores {
  std::shared_ptr<const dadur_persist::store::Backend> backend;
  std::shared_ptr<dadur_persist::federation::FederationDirectory> directory;
  std::shared_ptr<const dadur_persist::outbound::OutboundQueue> queue;
};

EdgeStores edge_stores(const dadur_persist::engine::BackendDispatch& dispatch) {
  namespace store = dadur_persist::store;
  if (const auto* sqlite = std::get_if<dadur_persist::engine::BackendDispatch::Sqlite>(&dispatch.value)) {
    return EdgeStores{sqlite->backend, std::make_shared<store::sqlite::SqliteFederationDirectory>(sqlite->backend),
                      std::make_shared<store::sqlite::SqliteOutboundQueue>(sqlite->backend)};
  }
  const auto& pg = std::get<dadur_persist::engine::BackendDispatch::Postgres>(dispatch.value).backend;
  return EdgeStores{pg, std::make_shared<store::postgres::PostgresFederationDirectory>(pg),
                    std::make_shared<store::postgres::PostgresOutboundQueue>(pg)};
}

}  // namespace

TransportPublicKeys transport_public_keys(const NodeEdge& edge) {
  const auto& key = edge.transport_public_key;
  return TransportPublicKeys{dadur_base::base64::encode(std::span(key).first<32>()),
                             dadur_base::base64::encode(std::span(key).last<32>())};
}

std::shared_ptr<dadur_edge::Edge> shared_edge(const NodeEdge& edge) { return edge.edge; }

std::function<void()> announcer(const NodeEdge& edge) {
  return [transport = edge.transport] { transport->announce_soon(); };
}

boost::asio::awaitable<std::expected<std::shared_ptr<NodeEdge>, NodeError>> build_edge(
    std::shared_ptr<const dadur_persist::engine::Engine> engine, std::shared_ptr<dadur_keyring::HardwareSigner> hardware,
    std::shared_ptr<dadur_keyring::PqcSigner> pqc, config::ServerConfig config, EdgeFlags flags) {
  using Result = std::expected<std::shared_ptr<NodeEdge>, NodeError>;
  auto stores = edge_stores(engine->backend());
  auto signer = std::make_shared<dadur_edge::identity::LocalSigner>(config.key_id, hardware, pqc);

  // The transport identity's keystore: the platform storage of the key label over the keyring.
  const std::filesystem::path keyring_dir = config.identity_dir / "keyring";
  std::error_code ec;
  std::filesystem::create_directories(keyring_dir, ec);
  if (ec) co_return Result(std::unexpected(NodeError(ec.message()).context("create " + keyring_dir.string())));
  auto storage = dadur_keyring::storage::create_platform_storage(config.keystore_alias, keyring_dir);
  if (!storage) {
    co_return Result(std::unexpected(NodeError("open transport-identity keystore: " + storage.error().to_string())));
  }
  auto keystore = std::make_shared<const dadur_keyring::BlobTransportKeystore>(std::move(*storage));
  dadur_base::log::info(LOG_TARGET, "transport-identity keystore opened",
                        {{"hardware_backed", keystore->is_hardware_backed() ? "true" : "false"},
                         {"dir", keyring_dir.string()}});

  auto transport_config = dz::DadezaverTransportConfig::create(config.identity_dir / "dadezaver.identity", config.key_id);
  for (const auto& peer : config.bootstrap_peers) transport_config.bootstrap_peers.push_back(tcp_address(peer));
  transport_config.listen_addr = tcp_address(config.listen);
  transport_config.announce_interval = std::chrono::seconds(300);
  transport_config.local_epoch = 0;
  transport_config.enable_transport = flags.transport_node;
  // Announcing peers are rooted against the node's federation directory: at a steward bootstrap,
  // or by this owned node's consent to replicate with them.
  auto directory = stores.directory;
  dz::DadezaverAuth auth;
  auth.federation_signer = signer;
  auth.rooting_directory = std::make_shared<peer::ConsentRootingDirectory>(directory, stores.backend, config.key_id);
  auth.transport_keystore = keystore;
  auth.blackhole_rules = std::make_shared<EngineBlackholeRules>(engine->backend());
  auth.hybrid_policy = dz::HybridPolicy::strict();
  // Building the transport reads its identity and starts its node: blocking work.
  auto create = [transport_config = std::move(transport_config), auth = std::move(auth)]() mutable {
    return dz::DadezaverTransport::create(std::move(transport_config), std::move(auth));
  };
  auto created = co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), std::move(create));
  if (!created) co_return Result(std::unexpected(NodeError("build dadezaver transport: " + created.error().to_string())));
  std::shared_ptr<dz::DadezaverTransport> transport = std::move(*created);
  if (flags.store_and_forward) {
    transport->with_store_and_forward(std::make_shared<dadur_edge::transport::store_and_forward::MemoryStoreAndForward>(),
                                      true);
  }
  dadur_base::log::info(LOG_TARGET,
                        "dadezaver NAT-traversal infra configured — transport-node forwarding + store-and-forward "
                        "propagation",
                        {{"transport_node", flags.transport_node ? "true" : "false"},
                         {"store_and_forward", flags.store_and_forward ? "true" : "false"}});

  auto verify_directory = std::make_shared<dadur_edge::verify::FederationVerifyDirectory>(directory, stores.backend);
  auto handle = dadur_edge::outbound::make_outbound_handle(stores.queue, dadur_persist::engine::blocking_pool());
  auto built = dadur_edge::Edge::builder()
                   .directory(verify_directory)
                   .federation_directory(directory)
                   .queue(handle)
                   .signer(signer)
                   .dadezaver_transport(transport)
                   .build();
  if (!built) co_return Result(std::unexpected(NodeError("build shared Edge: " + built.error().to_string())));
  dadur_base::log::info(LOG_TARGET, "shared dadezaver edge runtime built", {{"ret", config.listen.to_string()}});
  co_return Result(std::make_shared<NodeEdge>(NodeEdge{std::move(*built), transport->identity_public_key(), transport}));
}

JoinHandle spawn_edge_task(const boost::asio::any_io_executor& executor, std::shared_ptr<NodeEdge> edge,
                           dadur_base::async::watch::Receiver<bool> shutdown) {
  auto body = [](std::shared_ptr<dadur_edge::Edge> edge,
                 dadur_base::async::watch::Receiver<bool> shutdown) -> boost::asio::awaitable<void> {
    (void)co_await dadur_edge::Edge::run(std::move(edge), std::move(shutdown));
  };
  auto the_edge = std::move(edge->edge);
  return spawn_task(executor, body(std::move(the_edge), std::move(shutdown)));
}

}  // namespace dadur_server::compose
