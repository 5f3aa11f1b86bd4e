// The composition root: the node's start-up in its fixed order, its HTTP surface and background
// tasks, the wait for the interrupt and the ordered shutdown.
#include <csignal>

#include <fmt/format.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/src/async/notify.hpp"
#include "base/src/async/watch.hpp"
#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "dadur-verify-core/src/fedcode.hpp"
#include "dadur-verify-core/src/federation_self_record.hpp"
#include "http/src/server.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/store.hpp"
#include "node/compose.hpp"
#include "node/compose_edge.hpp"
#include "node/config_api.hpp"
#include "node/config_reconcile.hpp"
#include "node/health.hpp"
#include "edge/edge.hpp"
#include "edge/replication/registry.hpp"
#include "edge/replication/runtime.hpp"
#include "node/federation_admin.hpp"
#include "node/federation_nodecode.hpp"
#include "node/federation_peers.hpp"
#include "node/nodecode.hpp"
#include "node/replication_reconcile.hpp"
#include "node/roriri_halt.hpp"
#include "node/task.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/async.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "node/auth/routers.hpp"
#include "node/auth/routes.hpp"
#include "node/auth/self_identity.hpp"
#include "node/auth/signed_routes.hpp"
#include "node/claim_remote.hpp"
#include "node/home_settings.hpp"

namespace dadur_server::compose {

namespace fs = std::filesystem;
namespace json = dadur_base::json;
namespace fsr = dadur_verify_core::federation_self_record;
using dadur_persist::engine::Engine;
using Expected = std::expected<void, NodeError>;
template <class T>
using Task = boost::asio::awaitable<T>;
using config::ServerConfig;
using config_reconcile::ResolvedConfig;

namespace {

constexpr std::string_view READ_API_TARGET = "dadur_server::read_api";

// What this build leaves out of the start-up, named once in one WARN line.
constexpr std::string_view ABSENT_SUBSYSTEMS =
    "duzi capture handler, fountain swarm, duzi read API (the node serves its "
    "own routes), capacity scorer, "
    "safety, roriri, memory and ingest";

template <class T, class F>
Task<T> blocking(F work) {
  co_return co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), std::move(work));
}

// The HTTP address: the listen IP with the port one higher (saturating at 65535).
dadur_http::SocketAddress http_address(const config::SocketAddr& listen) {
  const std::uint16_t port = listen.port == 65535 ? 65535 : static_cast<std::uint16_t>(listen.port + 1);
  return dadur_http::SocketAddress{listen.ip_string(), port};
}

// The converted record the directory stores.
std::expected<dadur_persist::federation::types::KeyRecord, NodeError> directory_record(const fsr::SignedKeyRecord& signed_record) {
  const json::Value value = fsr::to_value(signed_record);
  auto record = json::from_value<dadur_persist::federation::types::KeyRecord>(value["record"]);
  if (!record) return std::unexpected(NodeError("convert self key record: " + record.error().to_string()));
  return std::move(*record);
}

// Step 10: the node's own key through the directory's admission gate. A conflict is benign when
// the stored key holds the same public keys; a re-minted half is an error.
Task<Expected> register_self_key(const Engine& engine, const fsr::SignedKeyRecord& signed_record) {
  const auto& self = signed_record.record;
  dadur_base::log::info(LOG_TARGET,
                        "Node A's self-signed SignedKeyRecord (hand this JSON to peer B as DADUR_PEER_B_KEY_RECORD)",
                        {{"key_id", self.key_id}, {"self_key_record", fsr::to_text(signed_record)}});
  auto record = directory_record(signed_record);
  if (!record) co_return std::unexpected(std::move(record.error()).context("self-register Node A federation key"));
  auto registered = co_await engine.register_federation_key(*record);
  if (registered) {
    dadur_base::log::info(LOG_TARGET,
                          "registered Node A's own node key via register_federation_key (fail-secure admission "
                          "gate; hybrid, PQC-complete)",
                          {{"key_id", self.key_id}});
    co_return Expected{};
  }
  const auto* conflict = std::get_if<dadur_persist::federation::Error::Conflict>(&registered.error().value());
  if (conflict == nullptr) {
    co_return std::unexpected(NodeError("self-register Node A federation key: " + registered.error().to_string()));
  }
  // The stored key must be this node's key: same Ed25519 and ML-DSA-65 public keys.
  const auto* sqlite = std::get_if<dadur_persist::engine::BackendDispatch::Sqlite>(&engine.backend().value);
  if (sqlite != nullptr) {
    auto backend = sqlite->backend;
    std::string key_id = self.key_id;
    auto lookup = [backend, key_id] {
      return dadur_persist::store::sqlite::SqliteFederationDirectory(backend).lookup_public_key(key_id);
    };
    auto stored =
        co_await blocking<dadur_persist::federation::Result<std::optional<dadur_persist::federation::types::KeyRecord>>>(
            std::move(lookup));
    if (!stored) {
      co_return std::unexpected(NodeError("self-register Node A federation key: " + stored.error().to_string()));
    }
    if (*stored) {
      std::vector<std::string> differs;
      if ((*stored)->pubkey_ed25519_base64 != self.pubkey_ed25519_base64) differs.push_back("Ed25519");
      if ((*stored)->pubkey_ml_dsa_65_base64 != self.pubkey_ml_dsa_65_base64) differs.push_back("ML-DSA-65");
      if (!differs.empty()) {
        co_return std::unexpected(NodeError(fmt::format(
            "self-register Node A federation key: the directory already holds {} under {} with a different {} public "
            "key than this node's signer (a re-minted key half); refusing to run with keys the directory does not hold",
            self.key_id, self.key_id, fmt::join(differs, " and "))));
      }
    }
  }
  dadur_base::log::debug(LOG_TARGET, "self-registration is a benign conflict (key already present) — continuing",
                         {{"key_id", self.key_id}, {"conflict", registered.error().to_string()}});
  co_return Expected{};
}

// Step 20: the identity document GET /v1/identity serves.
Task<std::expected<std::string, NodeError>> local_identity_json(const Engine& engine, const std::string& key_id,
                                                                std::optional<std::string> x25519_b64,
                                                                std::optional<std::string> ed25519_b64) {
  const auto outer = [](NodeError e) { return std::unexpected(std::move(e).context("assemble /v1/identity aggregate")); };
  auto aggregate = co_await engine.local_identity_aggregate(std::move(x25519_b64), std::move(ed25519_b64));
  if (!aggregate) co_return outer(NodeError("persist local_identity_aggregate: " + aggregate.error().to_string()));
  auto value = json::parse(aggregate->to_json());
  if (!value) co_return outer(NodeError(value.error().to_string()).context("serialize LocalIdentityAggregate"));
  if (auto* object = value->as_object()) {
    object->set("key_id", json::Value(key_id));
    if (const auto* pqc = object->find("pqc_key_id"); pqc != nullptr && !pqc->is_null()) {
      object->set("pqc_key_id", json::Value(key_id));
    }
  }
  co_return json::to_text(*value);
}

// The node's own HTTP server: binds and serves in a task of its own; a bind failure is logged
// and the node runs on without HTTP.
struct HttpSurface {
  std::shared_ptr<dadur_http::Server> server;
  JoinHandle task;

  Task<void> shutdown() {
    server->shutdown();
    co_await task.join();
  }
};

HttpSurface start_http(const boost::asio::any_io_executor& executor, dadur_http::Router router,
                       dadur_http::SocketAddress address) {
  auto server = std::make_shared<dadur_http::Server>(std::move(router));
  auto body = [](std::shared_ptr<dadur_http::Server> server, dadur_http::SocketAddress address) -> Task<void> {
    auto bound = co_await server->bind(address);
    if (!bound) {
      dadur_base::log::error(READ_API_TARGET, "duzi read API listener bind failed",
                             {{"addr", address.to_string()}, {"error", bound.error().to_string()}});
      co_return;
    }
    dadur_base::log::info(READ_API_TARGET, "duzi read API listening", {{"addr", address.to_string()}});
    auto served = co_await server->serve();
    if (!served) {
      dadur_base::log::error(READ_API_TARGET, "duzi read API server failed", {{"error", served.error().to_string()}});
    }
    dadur_base::log::info(READ_API_TARGET, "duzi read API stopped");
  };
  JoinHandle task = spawn_task(executor, body(server, std::move(address)));
  return HttpSurface{std::move(server), std::move(task)};
}

// The adapter task: the lifecycle once, an error logged.
Task<void> adapter_task(std::shared_ptr<adapter::Adapter> adapter, adapter::AdapterContext ctx,
                        dadur_base::async::watch::Receiver<bool> shutdown) {
  auto ended = co_await adapter->run_lifecycle(std::move(ctx), std::move(shutdown));
  if (!ended) {
    dadur_base::log::error(LOG_TARGET, "adapter lifecycle ended with error", {{"error", ended.error().outermost()}});
  }
}

// Waits for SIGINT or SIGTERM.
Task<std::expected<int, std::string>> wait_for_interrupt() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) co_return std::unexpected(ec.message());
  const int number = co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  co_return number;
}

}  // namespace

Task<Expected> serve_with_adapter(ServerConfig config, std::shared_ptr<adapter::Adapter> adapter) {
  auto executor = co_await boost::asio::this_coro::executor;

  // 1. Directories.
  if (auto made = config.ensure_dirs(); !made) co_return std::unexpected(NodeError(made.error()));
  // 2. Halt gate: before any key, database or network is touched.
  if (auto gate = roriri_halt::check_halt_gate(config.home); !gate) co_return std::unexpected(NodeError(gate.error()));
  // The home folder's start-up settings: which PKCS#11 modules the node may load.
  auto start_settings = home_settings::read(config.home);
  if (!start_settings) co_return std::unexpected(NodeError("home settings: " + start_settings.error()));
  // 3. Capabilities.
  const config::Capabilities caps = config::Capabilities::detect(config);
  dadur_base::log::info(LOG_TARGET, "host capabilities",
                        {{"disk_free_gib", std::to_string(caps.disk_free_bytes >> 30)},
                         {"duzi_store", caps.duzi_store ? "true" : "false"}});
  // 4, 5. Federation signers.
  auto ed25519 = federation_signer(config);
  if (!ed25519) co_return std::unexpected(std::move(ed25519.error()));
  std::shared_ptr<dadur_keyring::HardwareSigner> hardware = std::move(*ed25519);
  auto mldsa = federation_pqc_signer(config);
  if (!mldsa) co_return std::unexpected(std::move(mldsa.error()));
  std::shared_ptr<dadur_keyring::PqcSigner> pqc = std::move(*mldsa);

  // 6. Engine. The content master key's wrapping key lives in the node's keyring storage.
  const fs::path keyring_dir = config.identity_dir / "keyring";
  {
    std::error_code ec;
    fs::create_directories(keyring_dir, ec);
    if (ec) co_return std::unexpected(NodeError(ec.message()).context("create " + keyring_dir.string()));
  }
  auto storage = dadur_keyring::storage::create_platform_storage(config.keystore_alias, keyring_dir);
  if (!storage) {
    co_return std::unexpected(NodeError("open node keyring storage: " + storage.error().to_string()));
  }
  std::shared_ptr<const dadur_keyring::storage::SecureBlobStorage> keyring = std::move(*storage);
  const std::string pqc_label = config.keystore_alias + "-pqc";
  auto built = co_await Engine::with_hardware_signer_hybrid(config.dsn(), hardware, pqc, pqc_label, keyring);
  if (!built) {
    co_return std::unexpected(NodeError(built.error().to_string()).context("build shared persist Engine (hybrid hardware signer)"));
  }
  auto engine = std::make_shared<const Engine>(std::move(*built));

  // 7, 8. Node key id.
  auto read_pubkey = [hardware] { return hardware->public_key(); };
  auto pubkey = co_await blocking<std::expected<dadur_base::Bytes, dadur_keyring::KeyringError>>(std::move(read_pubkey));
  if (!pubkey) {
    co_return std::unexpected(NodeError(pubkey.error().to_string()).context("read node ed25519 pubkey for key_id derivation"));
  }
  config.key_id = dadur_verify_core::fedcode::derive_key_id(config.keystore_alias, *pubkey);
  dadur_base::log::info(LOG_TARGET, "derived node federation key_id (FSD-003 label-fingerprint form; the label alone "
                        "is only the keystore alias)",
                        {{"key_id", config.key_id}, {"keystore_alias", config.keystore_alias}});
  // What the engine signs with must be the same key: config entries are listed by it.
  auto signing_key = co_await engine->signing_key_id();
  if (!signing_key || *signing_key != config.key_id) {
    co_return std::unexpected(NodeError(fmt::format(
        "the engine signs as {} but the node key id is {}", signing_key ? *signing_key : signing_key.error().to_string(),
        config.key_id)));
  }

  // 9. Adapter context.
  adapter::AdapterContext ctx{engine, config.key_id, config};

  // 10. Self-registration.
  {
    auto record = co_await build_self_key_record(hardware, pqc, config);
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto registered = co_await register_self_key(*engine, *record);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
  }

  // 11. Configuration snapshot.
  const ResolvedConfig snapshot = co_await config_reconcile::resolve(engine, config.key_id);
  dadur_base::log::info(LOG_TARGET, "resolved initial config:* snapshot (Server 0.5 — knobs now live in VUV, not env)",
                        {{"initial_config", snapshot.debug_string()}});

  // 12. Listen address and bootstrap peers.
  if (auto listen = config::SocketAddr::parse(snapshot.listen_addr)) {
    config.listen = *listen;
  } else {
    dadur_base::log::warn(LOG_TARGET, "config:* net.listen_addr is not a valid host:port — keeping the baked default",
                          {{"value", snapshot.listen_addr}, {"error", listen.error()}});
  }
  config.bootstrap_peers = config::parse_bootstrap_peers(snapshot.bootstrap_peers);

  // 13. Configuration watch channel.
  auto [config_tx, config_rx] = dadur_base::async::watch::channel(snapshot);

  // 14. Root-user bootstrap evaluation.
  auto sqlite_backend = std::get_if<dadur_persist::engine::BackendDispatch::Sqlite>(&engine->backend().value);
  const auto* sqlite = sqlite_backend ? sqlite_backend->backend.get() : nullptr;
  auto probe = [sqlite] { return auth::bootstrap::bootstrap_if_needed(auth::store::UserStore(sqlite)); };
  auto outcome = co_await blocking<std::expected<auth::bootstrap::BootstrapOutcome, auth::bootstrap::BootstrapError>>(
      std::move(probe));
  if (!outcome) co_return std::unexpected(NodeError("root-user bootstrap: " + outcome.error().to_string()));
  dadur_base::log::info(LOG_TARGET, "root-user bootstrap evaluated",
                        {{"outcome", std::string(auth::bootstrap::to_string(*outcome))}});

  // 15. Self key record JSON and alias hint.
  std::string self_key_record_json;
  {
    auto record = co_await build_self_key_record(hardware, pqc, config);
    if (!record) co_return std::unexpected(std::move(record.error()));
    self_key_record_json = fsr::to_text(*record);
  }
  const bool alias_blank = snapshot.node_alias.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  const std::string alias_hint = alias_blank ? config.key_id : snapshot.node_alias;

  // 16. Node code, and the node-code route's answer rendered once.
  nodecode::NodeCode node_code;
  std::shared_ptr<const std::string> node_code_answer;
  {
    auto record = co_await build_self_key_record(hardware, pqc, config);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Where remote claims reach this node: the configured hint, when it is not blank.
    node_code = federation_nodecode::build_node_code(record->record.key_id, record->record.pubkey_ed25519_base64,
                                                     alias_hint, snapshot.transport_hint);
    auto rendered = federation_nodecode::render_response_json(node_code);
    if (!rendered) {
      co_return std::unexpected(NodeError("render this node's NodeCode response: " + rendered.error().to_string()));
    }
    node_code_answer = std::make_shared<const std::string>(std::move(*rendered));
  }

  // 17. First-run claim.
  std::optional<std::string> claim_pin;
  if (*outcome == auth::bootstrap::BootstrapOutcome::NoSeedAvailable) {
    std::string pin = auth::bootstrap::generate_claim_pin();
    auto code_text = nodecode::encode(node_code);
    if (!code_text) {
      co_return std::unexpected(NodeError("encode this node's NodeCode for the claim banner: " + code_text.error().to_string()));
    }
    auth::bootstrap::announce_ownership_unclaimed(*code_text, pin, config.home / "claim_pin");
    claim_pin = std::move(pin);
  } else {
    dadur_base::log::info(LOG_TARGET, "node already has a ROOT owner — no first-run claim PIN minted (setup/root is closed)");
  }

  // 18, 19. Edge; what this build lacks is named once.
  dadur_base::log::warn(LOG_TARGET, "subsystems not built in this node — their start-up steps are skipped",
                        {{"absent", std::string(ABSENT_SUBSYSTEMS)}});
  const EdgeFlags edge_flags{snapshot.transport_node, snapshot.store_and_forward};
  auto edge = co_await build_edge(engine, hardware, pqc, config, edge_flags);
  if (!edge) co_return std::unexpected(std::move(edge.error()));
  if (!caps.duzi_store) {
    dadur_base::log::warn(LOG_TARGET,
                          "disk below the duzi-store minimum — running as a Dadezaver relay node only (no local corpus "
                          "/ read API); free up disk to the baked minimum",
                          {{"min_gib", std::to_string(config.min_free_gib)}});
  }

  // 20. Identity document, with the transport identity's keys.
  auto transport_keys = transport_public_keys(**edge);
  std::optional<std::string> transport_x25519 = std::move(transport_keys.x25519_b64);
  std::optional<std::string> transport_ed25519 = std::move(transport_keys.ed25519_b64);
  auto identity_json = co_await local_identity_json(*engine, config.key_id, std::move(transport_x25519),
                                                    std::move(transport_ed25519));
  if (!identity_json) co_return std::unexpected(std::move(identity_json.error()));

  // 21, 22. Peer replication: one Attestation pair per admitted consent peer, over the edge's
  // Dadezaver transport; its registry routes the edge's inbound replication frames.
  std::shared_ptr<dadur_edge::replication::ReplicationRuntime> replication;
  auto replication_wake = std::make_shared<dadur_base::async::Notify>();
  if (auto transport = shared_edge(**edge)->dadezaver_transport()) {
    auto boot_target = replication_reconcile::engine_target(engine, nullptr, config.key_id);
    auto start_list = co_await replication_reconcile::desired_peers(*boot_target, true);
    if (!start_list) {
      dadur_base::log::warn(LOG_TARGET, "replication start list unavailable at boot — starting with no peers",
                            {{"error", start_list.error()}});
      start_list.emplace();
    }
    const std::size_t initial = start_list->size();
    std::shared_ptr<dadur_edge::Transport> shared_transport = transport;
    dadur_edge::replication::ReplicationRuntimeConfig replication_config;
    replication = co_await dadur_edge::replication::ReplicationRuntime::start(
        std::move(*start_list), engine, std::move(shared_transport), replication_config);
    shared_edge(**edge)->install_replication_routing(replication->registry());
    dadur_base::log::info(LOG_TARGET, "peer replication runtime started (kind Attestation per consent peer)",
                          {{"initial_peers", initial}});
  }

  // 23. Background tasks.
  auto nudge = std::make_shared<dadur_base::async::Notify>();
  auto [edge_stop_tx, edge_stop_rx] = dadur_base::async::watch::channel(false);
  auto [reconcile_stop_tx, reconcile_stop_rx] = dadur_base::async::watch::channel(false);
  auto [replication_stop_tx, replication_stop_rx] = dadur_base::async::watch::channel(false);
  JoinHandle replication_reconciler;
  if (replication) {
    replication_reconciler = replication_reconcile::spawn(
        executor, replication_reconcile::engine_target(engine, replication, config.key_id), config_rx, replication_wake,
        std::move(replication_stop_rx));
  }
  JoinHandle edge_task = spawn_edge_task(executor, *edge, std::move(edge_stop_rx));
  JoinHandle reconciler = config_reconcile::spawn(executor, engine, config.key_id, nudge, std::move(reconcile_stop_rx),
                                                  std::move(config_tx));

  // 24. HTTP surface (full node only).
  std::optional<HttpSurface> http;
  if (caps.duzi_store) {
    dadur_http::Router app = identity_router(*identity_json);
    app.merge(health::router());
    {
      // The authentication routes: sessions, OAuth and native sign-in, self-login, device grants
      // and API keys. No owner signer is offered until the responsible user's signer exists.
      auth::AuthContext auth_context;
      auth_context.engine = engine;
      auth_context.admin_key_ids = snapshot.admin_key_ids;
      auth_context.oauth_callback_base_url = snapshot.oauth_callback_base_url;
      auth_context.key_label = config.keystore_alias;
      auth_context.user_dir = config.identity_dir / "user";
      auth_context.agent_seed_dir = auth_context.user_dir / "delegates";
      // The owner's signer for the device-grant routes: opened afresh per request, with the
      // first-run gate off (those routes run under a live owner session).
      auth_context.resolve_owner_signer = [user_dir = auth_context.user_dir, label = config.keystore_alias + "-user",
                                           engine]() { return resolve_user_signer(user_dir, label, engine, false); };
      dadur_http::Router auth_routes;
      if (auto added = auth::add_routes(auth_routes, auth_context); !added) {
        co_return std::unexpected(NodeError(added.error()));
      }
      app.merge(std::move(auth_routes));
    }
    {
      // Ownership: the setup, claim-remote and self-identity routers answer only the node's own
      // host; the signed-request routers need no session and no guard.
      const auto strict = dadur_persist::verify::hybrid::HybridPolicy::strict();
      const std::optional<fs::path> pin_file =
          claim_pin ? std::optional<fs::path>(config.home / "claim_pin") : std::nullopt;
      dadur_http::Router setup = auth::bootstrap::router(engine, strict, config.key_id, node_code.pubkey_ed25519_base64,
                                                         claim_pin, pin_file);
      setup.layer(auth::loopback::require_loopback);
      app.merge(std::move(setup));
      const auto http_port = http_address(config.listen).port;
      dadur_http::Router claims =
          claim_remote::router(engine, config.key_id, config.keystore_alias + "-user", config.identity_dir / "user",
                               "http://127.0.0.1:" + std::to_string(http_port), strict);
      claims.layer(auth::loopback::require_loopback);
      app.merge(std::move(claims));
      dadur_http::Router self_identity = identity::router(identity::SelfIdentityState{
          engine, config.keystore_alias, config.identity_dir / "user", start_settings->pkcs11_module_paths.front()});
      self_identity.layer(auth::loopback::require_loopback);
      app.merge(std::move(self_identity));
      app.merge(auth::erasure::router(engine, strict));
      app.merge(auth::attestation::router(engine, strict));
      app.merge(auth::consent::router(engine, strict));
    }
    app.merge(config_api::router(engine, config.key_id, nudge));
    app.merge(federation_nodecode::router(federation_nodecode::NodeCodeState{node_code_answer}));
    app.merge(federation_admin::router(engine, config.key_id,
                                       std::make_shared<const std::string>(self_key_record_json),
                                       replication ? replication_wake : nullptr, announcer(**edge)));
    app.merge(federation_peers::router(engine, config.key_id));
    for (auto& extra : adapter->routers(adapter::AdapterContext(ctx))) app.merge(std::move(extra));
    const auto address = http_address(config.listen);
    http = start_http(executor, std::move(app), address);
    dadur_base::log::info(LOG_TARGET, "read API up — GET /duzi/api/v1/* + GET /v1/identity",
                          {{"read_api", address.to_string()}});
  }

  // 25. Adapter.
  if (auto started = co_await adapter->start(ctx); !started) {
    co_return std::unexpected(std::move(started.error()).context("adapter start()"));
  }
  auto [adapter_stop_tx, adapter_stop_rx] = dadur_base::async::watch::channel(false);
  JoinHandle adapter_join = spawn_task(executor, adapter_task(adapter, ctx, std::move(adapter_stop_rx)));
  dadur_base::log::info(LOG_TARGET, "DADURServer up as a Dadezaver node — ctrl-c to stop",
                        {{"ret", config.listen.to_string()}, {"mode", snapshot.mode}});

  // 26. Wait, then shut down in order.
  auto signal = co_await wait_for_interrupt();
  if (!signal) co_return std::unexpected(NodeError(signal.error()).context("await ctrl_c"));
  dadur_base::log::info(LOG_TARGET, "interrupt received — shutting down", {{"signal", std::to_string(*signal)}});
  if (http) co_await http->shutdown();
  adapter_stop_tx.send(true);
  (void)co_await adapter->stop();
  co_await adapter_join.join();
  reconcile_stop_tx.send(true);
  co_await reconciler.join();
  replication_stop_tx.send(true);
  co_await replication_reconciler.join();
  if (replication) co_await replication->stop();
  edge_stop_tx.send(true);
  co_await edge_task.join();
  dadur_base::log::info(LOG_TARGET, "DADURServer stopped");
  co_return Expected{};
}

}  // namespace dadur_server::compose
