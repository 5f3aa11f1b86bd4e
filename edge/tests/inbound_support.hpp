// Test support for inbound dispatch: a store of either dialect with helpers that write key rows
// and revocations, an edge built over it, and a runner for one dispatch.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "edge/dispatch.hpp"
#include "edge/edge.hpp"
#include "edge/inbound/directory_adapter.hpp"
#include "edge/inbound/dispatch.hpp"
#include "edge/outbound/adapter.hpp"
#include "edge/tests/core_support.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/outbound_queue.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::inbound_testing {

enum class Dialect { Sqlite, Postgres };

inline std::string dialect_name(Dialect d) { return d == Dialect::Sqlite ? "sqlite" : "postgres"; }

// One migrated store of either dialect and the edge-facing handles over it.
struct Store {
  Dialect dialect;
  dadur_testing::TempDir tmp;
  std::unique_ptr<dadur_testing::PgDatabase> pg;
  std::shared_ptr<dadur_persist::store::sqlite::SqliteBackend> sqlite;
  std::shared_ptr<dadur_persist::store::postgres::PostgresBackend> postgres;
  std::shared_ptr<const dadur_persist::federation::FederationDirectory> federation;
  std::shared_ptr<verify::FederationVerifyDirectory> directory;
  std::shared_ptr<const dadur_persist::outbound::OutboundQueue> queue;

  explicit Store(Dialect d) : dialect(d) {
    if (d == Dialect::Sqlite) {
      sqlite = dadur_persist::store::sqlite::SqliteBackend::open((tmp / "edge.db").string()).value();
      EXPECT_TRUE(sqlite->run_migrations());
      federation = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(sqlite);
      directory = std::make_shared<verify::FederationVerifyDirectory>(federation, sqlite);
      queue = std::make_shared<dadur_persist::store::sqlite::SqliteOutboundQueue>(sqlite);
    } else {
      pg = std::make_unique<dadur_testing::PgDatabase>();
      postgres = dadur_persist::store::postgres::PostgresBackend::connect(pg->url()).value();
      auto migrated = postgres->run_migrations();
      EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().to_string());
      federation = std::make_shared<dadur_persist::store::postgres::PostgresFederationDirectory>(postgres);
      directory = std::make_shared<verify::FederationVerifyDirectory>(federation, postgres);
      queue = std::make_shared<dadur_persist::store::postgres::PostgresOutboundQueue>(postgres);
    }
  }

  std::string table(std::string_view name) const {
    return dialect == Dialect::Sqlite ? std::string(name) : "zuzadezuz." + std::string(name);
  }

  void exec(const std::string& sql) {
    if (sqlite) {
      auto r = sqlite->with_connection([&](dadur_persist::store::sqlite::Connection& c) { return c.execute_batch(sql); });
      ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    } else {
      auto client = postgres->get_client();
      ASSERT_TRUE(client) << client.error().to_string();
      auto r = (*client)->batch_execute(sql);
      ASSERT_TRUE(r) << r.error().to_string() << "\n" << sql;
    }
  }

  // A key row signed by itself; `valid_until` is an RFC 3339 text or empty for none.
  void add_key(const std::string& key_id, const std::string& ed_b64, std::optional<std::string> pq_b64,
               const std::string& identity_type = "node", const std::string& valid_until = "",
               bool ignore_existing = false) {
    const std::string blob = dialect == Dialect::Sqlite ? "X'00'" : "decode('00','hex')";
    const std::string pq = pq_b64 ? "'" + *pq_b64 + "'" : "NULL";
    const std::string until = valid_until.empty() ? "NULL" : "'" + valid_until + "'";
    exec(fmt::format(
        "INSERT INTO {} (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
        "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, attestation_evidence) VALUES "
        "('{}','{}',{},'hybrid','{}','{}','2026-01-01T00:00:00Z',{},'{{}}',{},'sig','{}','2026-01-01T00:00:00Z','h',"
        "'{{\"kind\":\"test\"}}'){}",
        table("federation_keys"), key_id, ed_b64, pq, identity_type, key_id, until, blob, key_id,
        ignore_existing ? " ON CONFLICT (key_id) DO NOTHING" : ""));
  }

  // A revocation of `key_id` in force since `effective_at`.
  void revoke(const std::string& key_id, const std::string& effective_at, const std::string& uuid) {
    const std::string blob = dialect == Dialect::Sqlite ? "X'00'" : "decode('00','hex')";
    exec(fmt::format(
        "INSERT INTO {} (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
        "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash) VALUES ('{}','{}','{}','test','{}','{}','{{}}',{},'sig','{}','{}','h')",
        table("federation_revocations"), uuid, key_id, key_id, effective_at, effective_at, blob, key_id, effective_at));
  }
};

// RFC 3339 text of now + `seconds`.
inline std::string time_from_now(std::int64_t seconds) {
  auto t = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  return dadur_base::rfc3339::format(dadur_base::rfc3339::Instant::from_sys(t), dadur_base::rfc3339::Fraction::None);
}

// An edge over a store: node key "node-key" (seeds 0x81/0x82), one scripted transport "http",
// the store's queue behind the edge's handle.
struct EdgeHarness {
  std::unique_ptr<boost::asio::thread_pool> queue_pool = std::make_unique<boost::asio::thread_pool>(2);
  std::shared_ptr<Edge> edge;
  std::shared_ptr<LocalSigner> signer;

  EdgeHarness(Store& store, config::EdgeConfig cfg = {}, std::vector<config::CanonicalBootstrapPeer> roots = {},
              bool with_federation = true, std::shared_ptr<verify::VerifyDirectory> directory = nullptr,
              std::shared_ptr<BlobChunkSource> chunks = nullptr) {
    signer = test::seeded_signer(store.tmp, "node-key", 0x81, 0x82);
    // The queue's rows name their sender, which must be a stored key.
    const auto pubs = signer->federation_pubkeys();
    store.add_key("node-key", dadur_base::base64::encode(pubs.value().ed25519),
                  dadur_base::base64::encode(pubs.value().ml_dsa_65.value()), "node", "", true);
    auto builder = Edge::builder()
                       .directory(directory ? directory : store.directory)
                       .queue(outbound::make_outbound_handle(store.queue, *queue_pool))
                       .signer(signer)
                       .transport(std::make_shared<core_testing::ScriptedTransport>("http"))
                       .config(std::move(cfg))
                       .canonical_bootstrap_peers(std::move(roots));
    if (chunks) builder = std::move(builder).blob_chunk_source(std::move(chunks));
    if (with_federation) {
      builder = std::move(builder).federation_directory(
          std::const_pointer_cast<dadur_persist::federation::FederationDirectory>(store.federation));
    }
    edge = std::move(builder).build().value();
  }
  ~EdgeHarness() {
    edge.reset();
    queue_pool->join();
  }

  // Runs one dispatch of `bytes` to its end.
  void dispatch(const std::string& bytes, const std::string& transport = "http") {
    InboundFrame frame{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::nullopt, transport,
                       std::chrono::system_clock::now()};
    auto e = edge;
    core_testing::run([&]() -> boost::asio::awaitable<void> {
      auto span = dispatch_span(*e, frame);
      co_await inbound::dispatch_inbound(e, std::move(frame), span);
    });
  }

  std::uint64_t verify_failures(observability::VerifyErrorClass c) const {
    auto snap = edge->metrics()->snapshot();
    auto it = snap.verify_failures.find(c);
    return it == snap.verify_failures.end() ? 0 : it->second;
  }
  std::uint64_t received(messages::MessageType t) const {
    auto snap = edge->metrics()->snapshot();
    auto it = snap.received.find(t);
    return it == snap.received.end() ? 0 : it->second;
  }

  std::vector<outbound::OutboundRow> rows() { return rows_of(edge); }

  // Every row of an edge's outbound queue.
  static std::vector<outbound::OutboundRow> rows_of(const std::shared_ptr<Edge>& edge) {
    auto q = edge->queue();
    std::vector<outbound::OutboundRow> out;
    core_testing::run([&]() -> boost::asio::awaitable<void> {
      auto listed = co_await q->list_outbound(dadur_persist::outbound::OutboundFilter{}, 1000);
      EXPECT_TRUE(listed);
      if (listed) out = std::move(*listed);
    });
    return out;
  }
};

inline std::string unhex(std::string_view hex) {
  auto b = dadur_base::hex::decode(hex).value();
  return std::string(b.begin(), b.end());
}

// Signs the envelopes a test asks for: [{"name", "signer", "type", "body", "in_reply_to"(hex),
// "cohort_scope"}] with the seeds of `SEEDS`; also gives every signer's public keys.
inline const char* PY_SIGN = R"(
import os, time
req = json.loads(sys.stdin.read())
SEEDS = {"alice": (0x11, 0x12), "b": (0x61, 0x62), "c": (0x63, 0x64), "d": (0x65, 0x66), "stranger": (0x67, 0x68)}
out = {"keys": {}, "frames": {}}
for k, (e, p) in SEEDS.items():
    out["keys"][k] = {"ed": R.b64(R.raw_public(R.ed25519_key([e] * 32))), "pq": R.b64(R.raw_public(R.mldsa65_key([p] * 32)))}
for spec in req["envelopes"]:
    env = {"edge_schema_version": "v1_0_0", "signing_key_id": spec["signer"], "destination_key_id": req["node"],
           "message_type": spec["type"], "sent_at": (int(time.time()), 0), "nonce": list(os.urandom(16)),
           "body": spec["body"], "signature": ""}
    if spec.get("in_reply_to"):
        env["in_reply_to"] = list(bytes.fromhex(spec["in_reply_to"]))
    if spec.get("cohort_scope"):
        env["cohort_scope"] = spec["cohort_scope"]
    e, p = SEEDS[spec["signer"]]
    R.sign_envelope(env, [e] * 32, [p] * 32)
    out["frames"][spec["name"]] = R.envelope_bytes(env).hex()
    out["frames"][spec["name"] + ".body_sha256"] = R.body_sha256(env).hex()
print(json.dumps(out))
)";

struct Signed {
  std::map<std::string, std::string> frames;
  std::map<std::string, std::pair<std::string, std::string>> keys;
  std::string body_sha256_hex(const std::string& name) const { return frames.at(name + ".body_sha256"); }
  messages::Digest body_sha256(const std::string& name) const {
    auto b = dadur_base::hex::decode(body_sha256_hex(name)).value();
    messages::Digest d{};
    std::copy(b.begin(), b.end(), d.begin());
    return d;
  }
};

inline Signed python_sign(const dadur_base::json::Value& envelopes) {
  dadur_base::json::Value req = dadur_base::json::Object{{"node", "node-key"}, {"envelopes", envelopes}};
  auto out = dadur_testing::run_python(dadur_testing::pyca_python(), test::python_prelude() + PY_SIGN, dadur_base::json::to_text(req));
  auto v = dadur_base::json::parse(out).value();
  Signed s;
  for (const auto& [name, hex] : *v["frames"].as_object()) {
    s.frames[name] = name.ends_with(".body_sha256") ? std::string(*hex.as_string()) : unhex(*hex.as_string());
  }
  for (const auto& [name, k] : *v["keys"].as_object()) {
    s.keys[name] = {std::string(*k["ed"].as_string()), std::string(*k["pq"].as_string())};
  }
  return s;
}

inline dadur_base::json::Value spec(const char* name, const char* signer, const char* type, std::string body,
                 std::string in_reply_to = "", std::string cohort_scope = "") {
  dadur_base::json::Object o{{"name", name}, {"signer", signer}, {"type", type}, {"body", body}};
  if (!in_reply_to.empty()) o.set("in_reply_to", in_reply_to);
  if (!cohort_scope.empty()) o.set("cohort_scope", dadur_base::json::parse(cohort_scope).value());
  return o;
}

inline void register_all(Store& store, const Signed& s) {
  for (const auto& [name, k] : s.keys) store.add_key(name, k.first, k.second);
}

}  // namespace dadur_edge::inbound_testing
