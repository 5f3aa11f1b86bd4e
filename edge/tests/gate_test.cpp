#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "edge/events.hpp"
#include "edge/inbound_replies.hpp"
#include "edge/outbound/adapter.hpp"
#include "edge/reachability.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/roriri_gate_support.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/outbound_queue.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"

namespace dadur_edge {
namespace {

using namespace messages;
namespace json = dadur_base::json;

EdgeEnvelope envelope_from(const std::string& signer, MessageType type, const std::string& body) {
  auto env = identity::build_envelope_from_text(type, signer, "me", body, std::nullopt).value();
  return env;
}

std::string digest_json(const Sha256& d) { return json::to_text(json::to_value(d)); }

TEST(ContentGateTest, GateOutcomes) {
  Sha256 empty = dadur_crypto::sha256({});
  auto ok = envelope_from("p", MessageType::ContentBody, "{\"sha256\":" + digest_json(empty) + ",\"bytes\":[]}");
  EXPECT_TRUE(replies::validate_content_body(ok, 16));
  auto wrong = envelope_from("p", MessageType::ContentBody, "{\"sha256\":" + digest_json(empty) + ",\"bytes\":[1]}");
  auto e = replies::validate_content_body(wrong, 16).error().to_string();
  EXPECT_EQ(e, "content integrity check failed: claimed_sha256=" + test::hex(empty) +
                   " but sha256(bytes)=" + test::hex(dadur_crypto::sha256(std::vector<std::uint8_t>{1})));
  auto big = envelope_from("p", MessageType::ContentBody, "{\"sha256\":" + digest_json(empty) + ",\"bytes\":[1,2,3]}");
  EXPECT_EQ(replies::validate_content_body(big, 2).error().to_string(), "body too large: 3 > 2");
  auto unread = envelope_from("p", MessageType::ContentBody, "{\"bytes\":[],\"bytes\":[]}");
  EXPECT_TRUE(replies::validate_content_body(unread, 16).error().to_string().starts_with(
      "schema invalid: ContentBody body parse: duplicate field `bytes`"));
  auto external = envelope_from("p", MessageType::ContentBody, "{\"kind\":\"external\",\"bytes\":\"x\"}");
  EXPECT_TRUE(replies::validate_content_body(external, 0));
}

// An answer completes a pending fetch only when the peer it was sent to signed it.
TEST(PendingFetchTest, OnlyTheAskedPeerCompletesAFetch) {
  replies::PendingContentFetches pending;
  Sha256 d = dadur_crypto::sha256(dadur_base::as_bytes("content"));
  std::optional<ContentResult> got;
  ASSERT_TRUE(pending.insert(d, "holder", [&](ContentResult r) { got = std::move(r); }));
  auto miss_body = "{\"sha256\":" + digest_json(d) + ",\"reason\":\"disk_pressure\"}";
  auto by_other = envelope_from("intruder", MessageType::ContentMiss, miss_body);
  EXPECT_TRUE(replies::complete_content_miss(pending, by_other));  // the miss reads (a Withdraws follows)
  EXPECT_FALSE(got);
  EXPECT_EQ(pending.size(), 1u);
  auto ext = envelope_from("intruder", MessageType::ContentBody,
                           "{\"kind\":\"external\",\"external_uri\":\"https://evil\",\"external_sha256_hex\":\"" +
                               test::hex(d) + "\"}");
  EXPECT_FALSE(replies::complete_content_body(pending, ext));
  EXPECT_FALSE(got);
  auto by_holder = envelope_from("holder", MessageType::ContentMiss, miss_body);
  replies::complete_content_miss(pending, by_holder);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ContentResult::Miss>(got->outcome).reason, "DiskPressure");
  EXPECT_EQ(pending.size(), 0u);

  replies::PendingChunkFetches chunks;
  Sha256 blob{1}, chunk{2};
  std::optional<ChunkResult> chunk_got;
  chunks.insert(replies::chunk_key(blob, chunk), "holder", [&](ChunkResult r) { chunk_got = std::move(r); });
  auto body = "{\"blob_sha256\":" + digest_json(blob) + ",\"chunk_sha256\":" + digest_json(chunk) + ",\"bytes\":[9]}";
  EXPECT_FALSE(replies::complete_chunk_body(chunks, envelope_from("intruder", MessageType::BlobChunkBody, body), "http", 1 << 20));
  EXPECT_FALSE(replies::complete_chunk_body(chunks, envelope_from("holder", MessageType::BlobChunkBody, body), "http", 10));
  EXPECT_TRUE(replies::complete_chunk_body(chunks, envelope_from("holder", MessageType::BlobChunkBody, body), "http", 1 << 20));
  ASSERT_TRUE(chunk_got);
  EXPECT_EQ(std::get<ChunkResult::Bytes>(chunk_got->outcome).bytes, dadur_base::Bytes{9});
  EXPECT_FALSE(replies::complete_chunk_body(chunks, envelope_from("holder", MessageType::BlobChunkBody, body), "http", 1 << 20));
}

// A DeliveryAttestation vouches only for its own signer's reach.
TEST(DeliveryReceiptTest, RecordsReachOnlyForTheSigner) {
  auto tracker = std::make_shared<reachability::ReachabilityTracker>();
  events::EventBus bus(16);
  auto events = bus.subscribe_path();
  DeliveryAttestation att;
  att.announcement_id = "a";
  att.announcement_canonical_hash_base64 = encode_canonical_hash_base64(Sha256{});
  att.peer_key_id = "victim";
  att.peer_pubkey_ed25519_base64 = "k";
  att.transport_id = TransportMedium::Dadezaver;
  auto body = json::to_text(json::to_value(att));
  EXPECT_FALSE(replies::handle_delivery_attestation(envelope_from("liar", MessageType::DeliveryAttestation, body), tracker, &bus));
  EXPECT_TRUE(tracker->snapshot("victim").empty());
  EXPECT_TRUE(replies::handle_delivery_attestation(envelope_from("victim", MessageType::DeliveryAttestation, body), tracker, &bus));
  auto snap = tracker->snapshot("victim");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap.begin()->first, std::string(DADEZAVER_TRANSPORT_ID));
  auto bad = body;
  bad.replace(bad.find("dadezaver"), 9, "Dadezaver");
  EXPECT_FALSE(replies::handle_delivery_attestation(envelope_from("victim", MessageType::DeliveryAttestation, bad), tracker, &bus));
}

// ---- over a real SQLite directory and queue -------------------------------------------------

struct SqliteFixture {
  dadur_testing::TempDir tmp;
  std::string path = (tmp / "edge.db").string();
  std::shared_ptr<dadur_persist::store::SqliteBackend> backend;
  SqliteFixture() {
    backend = dadur_persist::store::SqliteBackend::open(path).value();
    EXPECT_TRUE(backend->run_migrations());
  }
  void sql(const std::string& statement) {
    auto r = dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", path, statement});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  void add_key(const std::string& key_id, const std::string& pub_b64, const std::string& identity_type) {
    sql("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
        "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, attestation_evidence) VALUES ('" + key_id + "','" + pub_b64 + "','hybrid','" + identity_type + "','" + key_id +
        "','2026-01-01T00:00:00Z','{}',X'00','sig','" + key_id + "','2026-01-01T00:00:00Z','h','{\"kind\":\"test\"}')");
  }
};

TEST(RoririGateTest, RefusalTableOverADirectory) {
  DADUR_REQUIRE_PYCA();
  SqliteFixture db;
  auto directory = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(db.backend);
  replies::RoririHolderLister lister = [&] { return replies::list_roriri_holders(*directory); };
  roriri_testing::check_refusal_table(
      lister, [&](const std::string& k, const std::string& pub, const std::string& type) { db.add_key(k, pub, type); },
      "sqlite");
}

// The scope an operator records for a peer lives in its policy blob; a peer without one (or with
// one that does not read) has none and matches only Public.
TEST(RecordedScopeTest, PolicyBlobScopesFromADirectory) {
  SqliteFixture db;
  auto directory = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(db.backend);
  auto signer = test::seeded_signer(db.tmp, "peer", 0x91, std::nullopt);
  auto pub = dadur_base::base64::encode(signer->federation_pubkeys().value().ed25519);
  using cohort_scope::CohortScope;
  struct Case {
    const char* key;
    std::optional<std::string> blob;  // none: no policy set
    std::optional<CohortScope> recorded;
    bool unreadable = false;
  };
  const Case cases[] = {
      {"p-family", R"({"cohort_scope":{"kind":"family"},"other":1})", CohortScope{cohort_scope::Family{}}},
      {"p-cohort", R"({"cohort_scope":["cohort","c1"]})", CohortScope{cohort_scope::Cohort{"c1"}}},
      {"p-none", std::nullopt, std::nullopt},
      {"p-nokey", R"({"x":1})", std::nullopt},
      {"p-bad", R"({"cohort_scope":{"kind":"Family"}})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(directory->add_peer_record(c.key, pub, "node", std::nullopt)) << c.key;
    if (c.blob) {
      ASSERT_TRUE(directory->update_peer_policy(c.key, json::parse(*c.blob).value()));
    }
    auto row = directory->peer_metadata_for(c.key).value();
    ASSERT_TRUE(row) << c.key;
    auto recorded = cohort_scope::recorded_scope_from_policy_blob(row->policy_blob);
    EXPECT_EQ(!recorded, c.unreadable) << c.key;
    if (recorded) {
      EXPECT_EQ(*recorded, c.recorded) << c.key;
    }
  }
  // Equality is by variant and, for a cohort, the exact id.
  EXPECT_NE(CohortScope{cohort_scope::Cohort{"c1"}}, CohortScope{cohort_scope::Cohort{"c2"}});
  EXPECT_EQ(CohortScope{cohort_scope::Cohort{"c1"}}, CohortScope{cohort_scope::Cohort{"c1"}});
}

// ---- emitters on the queue --------------------------------------------------------------------

template <class T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return fut.get();
}

struct FixedChunks : replies::BlobChunkSource {
  replies::ChunkLookup lookup(const Sha256&, const Sha256& chunk) const override {
    if (chunk[0] == 1) return {replies::ChunkLookup::Kind::Found, {4, 5, 6}, {}};
    if (chunk[0] == 2) return {replies::ChunkLookup::Kind::Refused, {}, MissReason::DiskPressure};
    return {replies::ChunkLookup::Kind::NotHeld, {}, {}};
  }
};

// Emits the four replies through `queue` and checks the rows that `rows_json` reads back
// (a JSON array of the queue columns) in Python.
void check_emitters(const dadur_testing::TempDir& tmp, std::shared_ptr<const dadur_persist::outbound::OutboundQueue> queue,
                    const std::function<std::string()>& rows_json) {
  boost::asio::thread_pool pool(2);
  replies::ReplyContext ctx{test::seeded_signer(tmp, "me", 0x81, 0x82), dadur_edge::outbound::make_outbound_handle(queue, pool), &pool};
  auto announcement = envelope_from("announcer", MessageType::FederationAnnouncement, "{ \"x\" : 1 }");
  auto first = run(replies::emit_delivery_attestation(ctx, announcement, "http"));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(run(replies::emit_delivery_refusal_attestation(ctx, announcement, std::string(DADEZAVER_TRANSPORT_ID),
                                                             refusal::InsufficientRoririSignatures{1, 2},
                                                             envelope_body_sha256(announcement))));
  Sha256 missing = dadur_crypto::sha256(dadur_base::as_bytes("gone"));
  ASSERT_TRUE(run(replies::emit_withdraws(ctx, envelope_from("holder", MessageType::ContentMiss, "{}"),
                                          ContentMiss{missing, MissReason::NotHeld})));
  auto source = std::make_shared<FixedChunks>();
  auto fetch = envelope_from("asker", MessageType::BlobChunkFetch,
                             "{\"blob_sha256\":" + digest_json(Sha256{9}) + ",\"chunk_sha256\":" + digest_json(Sha256{1}) + "}");
  ASSERT_TRUE(run(replies::emit_chunk_reply(ctx, fetch, source, "http", 1 << 20)).value());
  auto unread = envelope_from("asker", MessageType::BlobChunkFetch, "{}");
  EXPECT_FALSE(run(replies::emit_chunk_reply(ctx, unread, source, "http", 1 << 20)).value());

  auto rows_text = rows_json();
  auto script = test::python_prelude() + R"(
rows = json.loads(sys.stdin.read())
ed = R.raw_public(R.ed25519_key([0x81]*32)); pq = R.raw_public(R.mldsa65_key([0x82]*32))
out = []
for r in rows:
    data = bytes.fromhex(r["env"])
    env = R.read_envelope(data)
    body = json.loads(env["body"])
    item = {"type": r["message_type"], "dest": r["destination_key_id"], "schema": r["edge_schema_version"],
            "ok": R.verify_envelope(env, ed, pq), "digest": R.body_sha256(env).hex().upper() == r["digest"],
            "size": r["body_size_bytes"] == len(data), "ack": r["requires_ack"], "timeout": r["ack_timeout_seconds"],
            "attempts": r["max_attempts"], "ttl": r["ttl_seconds"], "status": r["status"],
            "sorted": env["body"] == json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            "in_reply_to": env.get("in_reply_to")}
    if r["message_type"] in ("DeliveryAttestation", "DeliveryRefusalAttestation"):
        refusal = r["message_type"] == "DeliveryRefusalAttestation"
        msg = R.delivery_canonical(body, refusal=refusal)
        item["receipt_ok"] = R.hybrid_verify(msg, R.unb64(body["signature_classical_base64"]), ed,
                                             R.unb64(body["signature_pqc_base64"]), pq)
        item["receipt_id"] = body["announcement_id"] == R.announcement_id(R.unb64(body["announcement_canonical_hash_base64"]))
        item["medium"] = body["transport_id"]
    if r["message_type"] == "Withdraws":
        item["body"] = env["body"]
    out.append(item)
print(json.dumps(out))
)";
  auto out = json::parse(dadur_testing::run_python(dadur_testing::pyca_python(), script, rows_text)).value();
  ASSERT_EQ(out.as_array()->size(), 4u) << rows_text;
  auto announcement_digest = envelope_body_sha256(announcement);
  for (const auto& item : *out.as_array()) {
    auto type = std::string(*item["type"].as_string());
    EXPECT_EQ(item["ok"], json::Value(true)) << type;
    EXPECT_EQ(item["digest"], json::Value(true)) << type;
    EXPECT_EQ(item["size"], json::Value(true)) << type;
    EXPECT_EQ(item["sorted"], json::Value(true)) << type;
    EXPECT_EQ(item["schema"], json::Value("1.0.0"));
    EXPECT_EQ(item["ack"], json::Value(0));
    EXPECT_TRUE(item["timeout"].is_null());
    EXPECT_EQ(item["status"], json::Value("pending"));
    if (type == "BlobChunkBody") {
      EXPECT_EQ(item["attempts"], json::Value(1));
      EXPECT_EQ(item["ttl"], json::Value(60));
      EXPECT_EQ(item["dest"], json::Value("asker"));
      EXPECT_EQ(json::to_text(item["in_reply_to"]), digest_json(envelope_body_sha256(fetch)));
    } else {
      EXPECT_EQ(item["attempts"], json::Value(20)) << type;
      EXPECT_EQ(item["ttl"], json::Value(86400)) << type;
      EXPECT_TRUE(item["in_reply_to"].is_null()) << type;
    }
    if (type == "DeliveryAttestation" || type == "DeliveryRefusalAttestation") {
      EXPECT_EQ(item["receipt_ok"], json::Value(true)) << type;
      EXPECT_EQ(item["receipt_id"], json::Value(true)) << type;
      EXPECT_EQ(item["dest"], json::Value("announcer"));
      EXPECT_EQ(item["medium"], json::Value(type == "DeliveryAttestation" ? "http_over_tls" : "dadezaver"));
    }
    if (type == "Withdraws") {
      EXPECT_EQ(item["dest"], json::Value("holder"));
      auto body = std::string(*item["body"].as_string());
      EXPECT_TRUE(body.starts_with("{\"holder_key_id\":\"holder\",\"observed_at\":\"")) << body;
      EXPECT_NE(body.find("\"sha256\":" + digest_json(missing) + ",\"withdrawal_reason\":\"content_miss\"}"), std::string::npos) << body;
    }
  }
  (void)announcement_digest;
}

const char* QUEUE_COLUMNS =
    "sender_key_id, destination_key_id, message_type, edge_schema_version, ack_timeout_seconds, max_attempts, "
    "ttl_seconds, status, body_size_bytes";

TEST(EmitterTest, QueuedRepliesOnSqlite) {
  DADUR_REQUIRE_PYCA();
  SqliteFixture db;
  for (const char* k : {"me", "announcer", "holder", "asker"}) db.add_key(k, "AAAA", "node");
  check_emitters(db.tmp, std::make_shared<dadur_persist::store::sqlite::SqliteOutboundQueue>(db.backend), [&] {
    auto rows = dadur_testing::run_process(
        {"sqlite3", "-cmd", ".timeout 10000", "-json", db.path,
         std::string("SELECT ") + QUEUE_COLUMNS +
             ", hex(envelope_bytes) AS env, hex(body_sha256) AS digest, requires_ack FROM edge_outbound_queue ORDER BY "
             "queue_id"});
    EXPECT_EQ(rows.exit_code, 0) << rows.err;
    return rows.out;
  });
}

TEST(EmitterTest, QueuedRepliesOnPostgres) {
  DADUR_REQUIRE_PYCA();
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase pg;
  dadur_testing::TempDir tmp;
  auto backend = dadur_persist::store::PostgresBackend::connect(pg.url()).value();
  ASSERT_TRUE(backend->run_migrations());
  auto psql = [&](const std::string& sql) {
    auto r = dadur_testing::run_process({"psql", pg.url(), "-v", "ON_ERROR_STOP=1", "-At", "-c", sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  for (const char* k : {"me", "announcer", "holder", "asker"}) {
    std::string id(k);
    psql("INSERT INTO zuzadezuz.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
         "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, persist_row_hash) VALUES ('" + id + "','AAAA','hybrid','node','" + id +
         "','2026-01-01T00:00:00Z','{}'::jsonb,'\\x00'::bytea,'sig','" + id + "','2026-01-01T00:00:00Z','h')");
  }
  check_emitters(tmp, std::make_shared<dadur_persist::store::postgres::PostgresOutboundQueue>(backend), [&] {
    return psql(std::string("SELECT json_agg(t ORDER BY t.queue_id) FROM (SELECT queue_id, ") + QUEUE_COLUMNS +
                ", upper(encode(envelope_bytes, 'hex')) AS env, upper(encode(body_sha256, 'hex')) AS digest, "
                "requires_ack::int AS requires_ack FROM zuzadezuz.edge_outbound_queue) t");
  });
}

}  // namespace
}  // namespace dadur_edge
