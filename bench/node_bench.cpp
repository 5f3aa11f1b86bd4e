// The node's request gates and its configuration snapshot, each next to the bound it names,
// measured in the same run:
//
// - verify_request of hybrid-signed 1 KiB bodies (the signer's current key read from a SQLite
//   directory) next to bare verify_hybrid on the same bodies and keys. Bound: at least 80% of the
//   bare rate ("ratio_to_bare").
// - resolve_bearer of a session token next to one user-store get. Bound: at least 80% of the
//   get rate ("ratio_to_get").
// - config_reconcile::resolve (the thirteen reads) on a SQLite directory holding 50 live config
//   rows among 5,000 attestations of the node key, next to one list_attestations_by of that key.
//   Bound: at most 20 listings' worth ("listings_per_resolve").
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/src/base64.hpp"
#include "base/src/json/value.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "http/src/message.hpp"
#include "node/auth/session.hpp"
#include "node/auth/store.hpp"
#include "node/auth/verify.hpp"
#include "node/config_reconcile.hpp"
#include "node/graph_config_store.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace hybrid = dadur_persist::verify::hybrid;
using dadur_base::base64::encode;
using Clock = std::chrono::steady_clock;

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

// Runs the loop, records its rate under `name`, and returns it.
template <typename F>
double timed(benchmark::State& state, const std::string& name, F&& body) {
  const auto start = Clock::now();
  for (auto _ : state) body();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = secs > 0 ? static_cast<double>(state.iterations()) / secs : 0;
  rates()[name] = rate;
  state.counters["per_second"] = rate;
  return rate;
}

template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// ---- signed requests ----

struct SignedBody {
  std::string body;
  dadur_http::Headers headers;
  std::string ed_pub, ml_pub, ed_sig, ml_sig;
};

struct SignedWorld {
  dadur_testing::TempDir dir;
  std::shared_ptr<dadur_persist::store::SqliteBackend> backend;
  SignedBody signed_body;
};

SignedWorld& signed_world() {
  static SignedWorld* w = [] {
    auto* world = new SignedWorld;
    world->backend = *dadur_persist::store::SqliteBackend::open((world->dir / "node.db").string());
    (void)world->backend->run_migrations();
    auto ed = *dadur_crypto::Ed25519Signer::random();
    auto ml = *dadur_crypto::MlDsa65Signer::random();
    SignedBody& s = world->signed_body;
    s.body = std::string(1024, 'b');
    const auto ed_sig = *ed.sign(dadur_base::as_bytes(s.body));
    dadur_base::Bytes pq(s.body.begin(), s.body.end());
    pq.insert(pq.end(), ed_sig.begin(), ed_sig.end());
    s.ed_pub = encode(ed.public_key_bytes());
    s.ml_pub = encode(ml.public_key_bytes());
    s.ed_sig = encode(ed_sig);
    s.ml_sig = encode(*ml.sign(pq));
    s.headers.add("x-dadur-signing-key-id", "signer");
    s.headers.add("x-dadur-signature-ed25519", s.ed_sig);
    s.headers.add("x-dadur-signature-ml-dsa-65", s.ml_sig);
    dadur_persist::federation::KeyRecord r;
    r.key_id = "signer";
    r.pubkey_ed25519_base64 = s.ed_pub;
    r.pubkey_ml_dsa_65_base64 = s.ml_pub;
    r.algorithm = "hybrid";
    r.identity_type = "agent";
    r.identity_ref = "signer";
    r.valid_from = dadur_base::rfc3339::Instant::from_sys(std::chrono::system_clock::now() - std::chrono::hours(1));
    r.registration_envelope = dadur_base::json::Value(dadur_base::json::Object{{"key_id", "signer"}});
    r.original_content_hash = std::string(64, '0');
    r.scrub_signature_classical = "c2ln";
    r.scrub_key_id = "signer";
    r.scrub_timestamp = r.valid_from;
    (void)dadur_persist::store::sqlite::SqliteFederationDirectory(world->backend).put_public_key(r);
    return world;
  }();
  return *w;
}

void BM_VerifyHybridBare(benchmark::State& state) {
  const auto& s = signed_world().signed_body;
  timed(state, "bare", [&] {
    auto ok = hybrid::verify_hybrid(dadur_base::as_bytes(s.body), s.ed_sig, s.ml_sig, s.ed_pub, s.ml_pub,
                                    hybrid::HybridPolicy::strict(), std::nullopt);
    if (!ok) state.SkipWithError("bare verification failed");
  });
}

void BM_VerifyRequest(benchmark::State& state) {
  auto& world = signed_world();
  boost::asio::io_context io;
  std::shared_ptr<const dadur_persist::store::SqliteBackend> directory = world.backend;
  const double rate = timed(state, "verify_request", [&] {
    auto signer = run_on(io, dadur_server::auth::verify::verify_request(hybrid::HybridPolicy::strict(), directory,
                                                                     world.signed_body.headers, world.signed_body.body));
    if (!signer) state.SkipWithError("verify_request refused");
  });
  if (rates().count("bare") != 0) state.counters["ratio_to_bare"] = rate / rates()["bare"];
  state.counters["bound_ratio"] = 0.8;
}

// ---- bearer resolution ----

struct BearerWorld {
  dadur_testing::TempDir dir;
  std::shared_ptr<dadur_persist::store::SqliteBackend> backend;
  std::string token;
};

BearerWorld& bearer_world() {
  static BearerWorld* w = [] {
    auto* world = new BearerWorld;
    world->backend = *dadur_persist::store::SqliteBackend::open((world->dir / "users.db").string());
    (void)world->backend->run_migrations();
    dadur_persist::wa_cert::WaCert c;
    c.wa_id = "wa-owner";
    c.name = "owner";
    c.role = dadur_persist::wa_cert::WaRole::Root;
    c.pubkey = "pk";
    c.jwt_kid = "kid";
    c.scopes = dadur_base::json::Value(dadur_base::json::Array{});
    c.created = dadur_base::rfc3339::Instant::now();
    (void)dadur_server::auth::store::UserStore(world->backend.get()).upsert(c);
    world->token = *dadur_server::auth::session::issue_session_token("wa-owner", 86400);
    return world;
  }();
  return *w;
}

class StoreSource final : public dadur_server::auth::session::BearerSource {
 public:
  explicit StoreSource(dadur_server::auth::store::UserStore users) : users_(users) {}
  dadur_server::auth::store::Result<std::optional<dadur_server::auth::store::WaCert>> get_user(
      std::string_view wa_id) const override {
    return users_.get(wa_id);
  }
  std::expected<bool, std::string> reachable_under_scope(std::string_view, std::string_view, std::string_view,
                                                         std::uint32_t) const override {
    return false;
  }

 private:
  dadur_server::auth::store::UserStore users_;
};

void BM_UserStoreGet(benchmark::State& state) {
  auto& world = bearer_world();
  const dadur_server::auth::store::UserStore users(world.backend.get());
  timed(state, "get", [&] {
    auto row = users.get("wa-owner");
    if (!row || !*row) state.SkipWithError("get failed");
  });
}

void BM_ResolveBearer(benchmark::State& state) {
  auto& world = bearer_world();
  const StoreSource source(dadur_server::auth::store::UserStore(world.backend.get()));
  const double rate = timed(state, "resolve_bearer", [&] {
    auto caller = dadur_server::auth::session::resolve_bearer(world.token, source);
    if (!caller || !*caller) state.SkipWithError("resolve_bearer refused");
  });
  if (rates().count("get") != 0) state.counters["ratio_to_get"] = rate / rates()["get"];
  state.counters["bound_ratio"] = 0.8;
}

// ---- the configuration snapshot ----

struct ConfigWorld {
  dadur_testing::TempDir dir;
  std::shared_ptr<const dadur_persist::engine::Engine> engine;
  std::string key_id;
};

ConfigWorld& config_world() {
  static ConfigWorld* w = [] {
    using namespace dadur_persist::engine::testing;
    auto* world = new ConfigWorld;
    world->engine = std::make_shared<const dadur_persist::engine::Engine>(
        node_engine("sqlite:///" + (world->dir.path() / "config.db").string(), world->dir.path()));
    world->key_id = register_self(*world->engine);
    namespace gc = dadur_server::graph_config;
    // 50 live config rows (five keys, ten versions each) among 5,000 attestations of the node key.
    for (int i = 0; i < 50; ++i) {
      const std::string key = "scorer.k" + std::to_string(i % 5);
      (void)run(gc::set_config(*world->engine, world->key_id, key, *gc::ConfigValue::from_text(std::to_string(i)),
                               "wa-owner", gc::ConfigScope::Local));
    }
    for (int i = 50; i < 5000; ++i) {
      dadur_persist::federation::types::EmitAttestationInput input;
      input.attestation_type = "scores";
      input.attestation_envelope = dadur_base::json::Value(
          dadur_base::json::Object{{"dimension", "capacity:bench:v1"}, {"n", i}});
      (void)run(world->engine->emit_attestation_self(std::move(input)));
    }
    return world;
  }();
  return *w;
}

void BM_ListAttestationsBy(benchmark::State& state) {
  auto& world = config_world();
  timed(state, "listing", [&] {
    auto listed = world.engine->directory()->list_attestations_by(world.key_id);
    if (!listed || listed->size() < 5000) state.SkipWithError("listing short");
  });
}

void BM_ResolveConfig(benchmark::State& state) {
  auto& world = config_world();
  boost::asio::io_context io;
  const double rate = timed(state, "resolve", [&] {
    auto snapshot = run_on(io, dadur_server::config_reconcile::resolve(world.engine, world.key_id));
    benchmark::DoNotOptimize(snapshot);
  });
  if (rates().count("listing") != 0 && rate > 0) state.counters["listings_per_resolve"] = rates()["listing"] / rate;
  state.counters["bound_listings"] = 20;
}

}  // namespace

BENCHMARK(BM_VerifyHybridBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_VerifyRequest)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_UserStoreGet)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ResolveBearer)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ListAttestationsBy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResolveConfig)->Unit(benchmark::kMillisecond)->MinTime(2.0);
