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
              bool with_federation = true, std::shared_ptr<verify::VerifyDirectory> directory = nullptr) {
    signer = test::seeded_signer(store.tmp, "node-key", 0x81, 0x82);
    // The queue's rows name their sender, which must be a stored key.
    auto pubs = signer->federation_pubkeys().value();
    store.add_key("node-key", dadur_base::base64::encode(pubs.ed25519), dadur_base::base64::encode(*pubs.ml_dsa_65), "node",
                  "", true);
    auto builder = Edge::builder()
                       .directory(directory ? directory : store.directory)
                       .queue(outbound::make_outbound_handle(store.queue, *queue_pool))
                       .signer(signer)
                       .transport(std::make_shared<core_testing::ScriptedTransport>("http"))
                       .config(std::move(cfg))
                       .canonical_bootstrap_peers(std::move(roots));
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

  std::vector<outbound::OutboundRow> rows() {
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

}  // namespace dadur_edge::inbound_testing
