// The federation routes and the replication reconciler: the node-code answer against a Python
// encoder, the peer list, peering between two real engines with its gates, the consent records
// and the reconciler's convergence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/src/async/notify.hpp"
#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/record.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/verify/canonical.hpp"
#include "base/src/json/parse.hpp"
#include "base/tests/async_support.hpp"
#include "dadur-verify-core/src/federation_self_record.hpp"
#include "dadur-verify-core/src/self_at_login.hpp"
#include "node/auth/roles.hpp"
#include "node/auth/session.hpp"
#include "node/auth/store.hpp"
#include "node/federation_admin.hpp"
#include "node/federation_nodecode.hpp"
#include "node/federation_peers.hpp"
#include "node/peer.hpp"
#include "node/replication_reconcile.hpp"
#include "node/tests/owner_support.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/store/async.hpp"
#include "persist/engine/tests/support.hpp"
#include "edge/replication/runtime.hpp"
#include "edge/tests/loopback_tcp.hpp"
#include "edge/tests/replication_support.hpp"
#include "edge/inbound_channel.hpp"

namespace dadur_server {
namespace {

using namespace dadur_persist::engine::testing;
using dadur_persist::engine::Engine;
namespace json = dadur_base::json;
namespace fsr = dadur_verify_core::federation_self_record;

// The Python reference of the code's text: base32 of the payload with its CRC (binascii.crc_hqx
// with initial 0xFFFF is CRC-16/CCITT-FALSE).
const char* PY_ENCODER = R"PY(
import base64, binascii, hashlib, json, sys
def field(s):
    b = (s or "").encode()
    return bytes([len(b)]) + b
for line in sys.stdin:
    key_id, pub, transport, alias = json.loads(line)
    body = b"\x01" + hashlib.sha256(key_id.encode()).digest() + base64.b64decode(pub) + field(key_id) + field(transport) + field(alias)
    crc = binascii.crc_hqx(body, 0xFFFF)
    text = base64.b32encode(body + crc.to_bytes(2, "big")).decode().rstrip("=")
    groups = "-".join(text[i:i + 4] for i in range(0, len(text), 4))
    answer = {"alias_hint": alias, "code": "DADUR-V1-" + groups, "key_id": key_id, "qr_payload": "DADUR-V1-" + text}
    print(json.dumps(answer, separators=(",", ":"), sort_keys=True))
)PY";

TEST(NodeCodeRoute, AnswerMatchesPythonByteForByte) {
  const std::string pub = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  struct Case {
    std::string key_id;
    std::optional<std::string> alias, transport;
    std::optional<std::string> expect_alias, expect_transport;
  };
  const std::vector<Case> cases = {
      {"node-a", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"node-a", std::string("   "), std::string(""), std::nullopt, std::nullopt},
      {"dadur-server:3f2a", std::string("  lab \n"), std::string("tcp://10.0.0.2:4242"), "lab", "tcp://10.0.0.2:4242"},
      {"k", std::string("\xc2\xa0north\xe2\x80\x83"), std::nullopt, "north", std::nullopt},
  };
  std::string input;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    auto code = federation_nodecode::build_node_code(c.key_id, pub, c.alias, c.transport);
    EXPECT_EQ(code.alias_hint, c.expect_alias);
    EXPECT_EQ(code.transport_hint, c.expect_transport);
    auto rendered = federation_nodecode::render_response_json(code);
    ASSERT_TRUE(rendered);
    ours.push_back(*rendered);
    json::Array row{json::Value(c.key_id), json::Value(pub),
                    c.expect_transport ? json::Value(*c.expect_transport) : json::Value(),
                    c.expect_alias ? json::Value(*c.expect_alias) : json::Value()};
    input += json::to_text(json::Value(std::move(row))) + "\n";
  }
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), PY_ENCODER, input);
  std::istringstream lines(out);
  std::string line;
  for (const auto& mine : ours) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(mine, line);
  }
  // Served as rendered, to every request alike.
  auto body = std::make_shared<const std::string>(ours[0]);
  auto router = federation_nodecode::router({body});
  for (int i = 0; i < 2; ++i) {
    auto match = router.match("GET", "/v1/federation/node-code");
    ASSERT_NE(match.route, nullptr);
    auto r = run(match.route->handler(dadur_http::Request{}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ours[0]);
  }
  EXPECT_THAT(ours[0], testing::StartsWith(R"({"alias_hint":null,"code":"DADUR-V1-A)"));
}

// Two nodes' engines; the first also serves the federation routes.
class Federation : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DADUR_HOME", (dir_.path() / "home").c_str(), 1);
    a_ = std::make_shared<const Engine>(node_engine("sqlite:///" + (dir_.path() / "a.db").string(), dir_.path() / "a", "node-a", 11));
    b_ = std::make_shared<const Engine>(node_engine("sqlite:///" + (dir_.path() / "b.db").string(), dir_.path() / "b", "node-b", 21));
    a_id_ = register_self(*a_);
    b_id_ = register_self(*b_);
    wake_ = std::make_shared<dadur_base::async::Notify>();
    router_ = federation_admin::router(a_, a_id_, std::make_shared<const std::string>("{\"record\":{}}"), wake_);
    router_.merge(federation_peers::router(a_, a_id_));
  }
  // B's self-signed key record as B's self-key-record route serves it.
  std::string signed_record(const std::string& key_id, const std::string& identity_type, std::uint8_t fill) {
    auto hardware = std::const_pointer_cast<dadur_keyring::HardwareSigner>(ed25519_signer(key_id, fill));
    auto pqc = std::const_pointer_cast<dadur_keyring::PqcSigner>(ml_dsa_signer(key_id + "-pqc", fill + 1));
    auto identity = dadur_verify_core::self_at_login::HardwareRootedIdentity::create(key_id, hardware, pqc);
    EXPECT_TRUE(identity.has_value());
    auto record = fsr::produce_self_key_record(*identity, identity_type,
                                               dadur_base::rfc3339::format(dadur_base::rfc3339::Instant::now()));
    EXPECT_TRUE(record.has_value());
    return fsr::to_text(*record);
  }
  // Seeds the owner: a user key bound to the node, and a root user with a session.
  void own() {
    owner_ = owner_testing::bind_owner(*a_, a_id_);
    root_ = session_for("wa-root", dadur_persist::wa_cert::WaRole::Root);
  }
  std::string session_for(std::string wa_id, dadur_persist::wa_cert::WaRole role) {
    return owner_testing::session_for(*a_, std::move(wa_id), role);
  }
  dadur_http::Response call(std::string method, std::string path, std::optional<std::string> bearer,
                            std::string body = "") {
    dadur_http::Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    if (bearer) req.headers.add("Authorization", "Bearer " + *bearer);
    req.body = std::move(body);
    auto match = router_.match(req.method, req.path);
    EXPECT_NE(match.route, nullptr) << path;
    req.path_params = match.params;
    return run(match.route->handler(std::move(req)));
  }
  // Each node knows the other's key and has recorded its consent to replicate with it.
  void consent_both_ways() {
    const auto& la = *a_->local_signer();
    const auto& lb = *b_->local_signer();
    register_raw(*a_, b_id_, lb.public_key_b64(), *lb.pqc_public_key_b64());
    register_raw(*b_, a_id_, la.public_key_b64(), *la.pqc_public_key_b64());
    ASSERT_TRUE(run(peer::emit_replication_consent(a_, a_id_, b_id_, {})).has_value());
    ASSERT_TRUE(run(peer::emit_replication_consent(b_, b_id_, a_id_, {})).has_value());
  }
  // A replication runtime of `engine` initiating attestation rounds with `peer` every 200 ms.
  static boost::asio::awaitable<std::shared_ptr<dadur_edge::replication::ReplicationRuntime>> start_runtime(
      std::shared_ptr<const Engine> engine, std::string peer, std::shared_ptr<dadur_edge::Transport> transport) {
    namespace rep = dadur_edge::replication;
    rep::ReplicationRuntimeConfig config;
    config.interval = std::chrono::milliseconds(200);
    config.round_timeout = std::chrono::seconds(2);
    std::vector<rep::ReplicationPeer> peers{{std::move(peer), rep::EnvelopeKind::Attestation}};
    co_return co_await rep::ReplicationRuntime::start(peers, std::move(engine), std::move(transport), config);
  }
  // How many attestations issued by `attester` the engine's directory holds.
  static std::size_t held_by(const std::shared_ptr<const Engine>& engine, const std::string& attester) {
    auto rows = engine->directory()->list_attestations_by(attester);
    return rows ? rows->size() : 0u;
  }
  static std::string error_of(const dadur_http::Response& r) {
    auto v = json::parse(r.body);
    return v && v->find("error") ? std::string(*(*v)["error"].as_string()) : "<" + r.body + ">";
  }
  std::string peering_body(const std::string& record_text, const std::string& prefixes = "") {
    auto record = json::parse(record_text).value();
    const std::string key_id(*record["record"]["key_id"].as_string());
    return "{\"peer_key_id\":\"" + key_id + "\",\"peer_key_record\":" + record_text +
           (prefixes.empty() ? "" : ",\"attestation_prefixes\":" + prefixes) + "}";
  }

  dadur_testing::TempDir dir_;
  std::shared_ptr<const Engine> a_, b_;
  std::string a_id_, b_id_;
  std::shared_ptr<dadur_base::async::Notify> wake_;
  dadur_http::Router router_;
  std::shared_ptr<const dadur_persist::signing::LocalSigner> owner_;
  std::string root_;
};

TEST_F(Federation, PeeringGatesAndRefusals) {
  const std::string record = signed_record("node-b-key", "node", 31);
  // Unowned: 403 before any credential is looked at.
  auto unowned = call("POST", "/v1/federation/peering", std::nullopt, peering_body(record));
  EXPECT_EQ(unowned.status, 403);
  EXPECT_EQ(error_of(unowned), federation_admin::OWNER_BINDING_REFUSAL);
  own();
  const std::string authority = session_for("wa-auth", dadur_persist::wa_cert::WaRole::Authority);
  auto agent = dadur_persist::signing::LocalSigner::from_hardware_parts(
      "agent", std::string("agent-pqc"), ed25519_signer("agent", 71), ml_dsa_signer("agent-pqc", 72));
  register_raw(*a_, agent->derived_key_id(), agent->public_key_b64(), **agent->pqc_public_key_b64(), "agent");
  ASSERT_TRUE(run(a_->grant_delegation(*owner_, agent->derived_key_id(), {"device:peer"}, false)).has_value());
  const std::string grant = *auth::session::register_delegated_grant(auth::session::DelegatedGrant{
      "wa-root", owner_->derived_key_id(), agent->derived_key_id(), "device:peer", auth::session::now_unix() + 600,
      auth::roles::ApiRole::SYSTEM_ADMIN});
  struct Case {
    std::optional<std::string> bearer;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, peering_body(record), 401, "missing bearer session token"},
      {"sess:wa-root:wrong", peering_body(record), 401, "invalid or expired session"},
      {authority, peering_body(record), 403, "federation peering requires the owner (SYSTEM_ADMIN) role"},
      {grant, peering_body(record), 403, "federation peering requires the owner (SYSTEM_ADMIN) role"},
      {root_, "{}", 400, "bad request: missing field `peer_key_id` at line 1 column 2"},
      {root_, "{\"peer_key_id\":\"other\",\"peer_key_record\":" + record + "}", 400,
       "peer_key_id does not match peer_key_record.record.key_id"},
      {root_, peering_body(signed_record("holder-key", "roriri_holder", 41)), 400,
       "peer key registration rejected: refusing to register an roriri_holder key via the peering route — roriri "
       "holders must be admitted through the custody-gated POST /v1/roriri/holder"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/federation/peering", c.bearer, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // A record whose signature fails the registration gate.
  std::string forged = record;
  const auto at = forged.find("\"scrub_signature_classical\":\"") + 30;
  forged[at] = forged[at] == 'A' ? 'B' : 'A';
  auto refused = call("POST", "/v1/federation/peering", root_, peering_body(forged));
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(error_of(refused), testing::StartsWith("peer key registration rejected: register Node B federation key (fail-secure verify): "));
  EXPECT_TRUE(run(peer::replication_peers_from_consent(a_, a_id_))->empty());
}

TEST_F(Federation, PeeringRecordsConsentOnceAndListsThePeer) {
  own();
  const std::string record = signed_record("node-b-key", "node", 31);
  auto first = call("POST", "/v1/federation/peering", root_, peering_body(record, R"(["b","a","b"])"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto v = json::parse(first.body).value();
  EXPECT_EQ(*v["freshly_emitted"].as_bool(), true);
  EXPECT_THAT(first.body, testing::StartsWith(R"({"peer_key_id":"node-b-key","grant_attestation_id":")"));
  EXPECT_THAT(first.body, testing::HasSubstr(R"("freshly_emitted":true,"attestation_prefixes":["a","b"],"reconciler_note":")"));
  auto second = call("POST", "/v1/federation/peering", root_, peering_body(record, R"(["z"])"));
  ASSERT_EQ(second.status, 200) << second.body;
  auto w = json::parse(second.body).value();
  EXPECT_EQ(*w["freshly_emitted"].as_bool(), false);
  EXPECT_EQ(w["grant_attestation_id"], v["grant_attestation_id"]);
  EXPECT_EQ(w["grant_content_hash"], v["grant_content_hash"]);
  EXPECT_EQ(run(peer::replication_peers_from_consent(a_, a_id_)).value(), std::vector<std::string>{"node-b-key"});

  // The stored grant: signed by A over the RFC 8785 form of its envelope, as Python hashes it.
  auto rows = dadur_testing::run_process(
      {"sqlite3", (dir_.path() / "a.db").string(),
       "SELECT attestation_envelope, CASE WHEN typeof(original_content_hash) = 'blob' THEN lower(hex(original_content_hash)) ELSE original_content_hash END, attestation_type FROM federation_attestations WHERE "
       "attesting_key_id = '" + a_id_ + "' AND attested_key_id = 'node-b-key'"});
  EXPECT_THAT(rows.out, testing::HasSubstr("consent:replication:v1"));
  EXPECT_THAT(rows.out, testing::HasSubstr(std::string(*v["grant_content_hash"].as_string())));

  // Peer list and lookup.
  auto list = call("GET", "/v1/federation/peers", std::nullopt);
  ASSERT_EQ(list.status, 200);
  auto listed = json::parse(list.body).value();
  EXPECT_EQ(*listed["total"].as_u64(), 1u);
  EXPECT_THAT(list.body, testing::HasSubstr(R"({"alias_override":null,"appearance":null,"canonical":true,"first_seen":")"));
  EXPECT_THAT(list.body, testing::HasSubstr(R"("key_id":"node-b-key","last_seen":null,"notes":null,)"));
  auto self = call("GET", "/v1/federation/peers/" + a_id_, std::nullopt);
  EXPECT_EQ(self.status, 200);
  EXPECT_THAT(self.body, testing::EndsWith(R"("reachability":null})"));
  auto unknown = call("GET", "/v1/federation/peers/nobody", std::nullopt);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "peer not found");
}

// Two nodes' runtimes over an in-memory transport: each consent attestation reaches the other
// directory through the bridge and the directory's checked put; bytes the directory refuses are
// rejected and nothing is stored.
TEST_F(Federation, RuntimesReplicateConsentBothWays) {
  namespace rep = dadur_edge::replication;
  consent_both_ways();
  EXPECT_EQ(held_by(b_, a_id_), 0u);
  dadur_base::async::testing::run([&]() -> boost::asio::awaitable<void> {
    auto ta = std::make_shared<dadur_edge::replication_testing::MemoryTransport>(a_id_);
    auto tb = std::make_shared<dadur_edge::replication_testing::MemoryTransport>(b_id_);
    std::shared_ptr<dadur_edge::Transport> sa = ta, sb = tb;
    auto ra = co_await start_runtime(a_, b_id_, sa);
    auto rb = co_await start_runtime(b_, a_id_, sb);
    ta->connect(b_id_, rb->registry());
    tb->connect(a_id_, ra->registry());
    for (int i = 0; i < 100 && (held_by(b_, a_id_) == 0 || held_by(a_, b_id_) == 0); ++i) {
      co_await dadur_base::async::testing::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(held_by(b_, a_id_), 1u);
    EXPECT_EQ(held_by(a_, b_id_), 1u);
    // A peer added while running is a member at once.
    std::vector<rep::ReplicationPeer> more{{a_id_, rep::EnvelopeKind::Attestation}, {"node-c", rep::EnvelopeKind::Key}};
    EXPECT_TRUE(co_await rb->set_peers(more));
    EXPECT_EQ(rb->members(), (std::vector<std::string>{a_id_, "node-c"}));
    // Refusals: nothing parseable as the kind's wrapper, another kind's wrapper, operational kinds.
    auto bridge = rb->bridge();
    const std::vector<std::pair<rep::EnvelopeKind, std::string>> refused = {
        {rep::EnvelopeKind::Attestation, ""},
        {rep::EnvelopeKind::Attestation, "not json"},
        {rep::EnvelopeKind::Attestation, "{\"record\":{}}"},
        {rep::EnvelopeKind::Revocation, "{\"revocation\":{\"revocation_id\":\"x\"}}"},
        {rep::EnvelopeKind::Organization, "{\"organization\":{}}"},
    };
    for (const auto& [kind, text] : refused) {
      std::vector<std::uint8_t> bytes(text.begin(), text.end());
      EXPECT_FALSE(co_await bridge->apply_envelope_bytes(kind, std::move(bytes))) << text;
    }
    co_await ra->stop();
    co_await rb->stop();
  });
}

// The same exchange over real loopback TCP sockets: each runtime sends through its node's
// loopback transport, which names the sending node; what a node's listener receives goes to its
// runtime's registry. Each directory ends up holding the other's consent attestation, and a
// sender that does not name itself is not routed.
TEST_F(Federation, RuntimesReplicateConsentOverLoopbackTcp) {
  namespace rep = dadur_edge::replication;
  using dadur_edge::loopback::LoopbackTcpTransport;
  consent_both_ways();
  const std::uint16_t port_a = dadur_edge::loopback::free_loopback_port();
  const std::uint16_t port_b = dadur_edge::loopback::free_loopback_port();
  auto ta = std::make_shared<LoopbackTcpTransport>("tcp", port_a, std::map<std::string, std::uint16_t>{{b_id_, port_b}},
                                                   std::chrono::seconds(2));
  auto tb = std::make_shared<LoopbackTcpTransport>("tcp", port_b, std::map<std::string, std::uint16_t>{{a_id_, port_a}},
                                                   std::chrono::seconds(2));
  ta->identify_as(a_id_);
  tb->identify_as(b_id_);
  auto delivered_a = std::make_shared<std::atomic<int>>(0);
  auto delivered_b = std::make_shared<std::atomic<int>>(0);
  dadur_base::async::testing::run([&]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto ca = std::make_shared<dadur_edge::InboundChannel>(64, 64u << 20);
    auto cb = std::make_shared<dadur_edge::InboundChannel>(64, 64u << 20);
    std::shared_ptr<dadur_edge::Transport> sa = ta, sb = tb;
    auto ra = co_await start_runtime(a_, b_id_, sa);
    auto rb = co_await start_runtime(b_, a_id_, sb);
    const auto sender_a = ca->sender();
    const auto sender_b = cb->sender();
    auto listen_a = ta->listen(sender_a);
    auto listen_b = tb->listen(sender_b);
    boost::asio::co_spawn(ex, std::move(listen_a), boost::asio::detached);
    boost::asio::co_spawn(ex, std::move(listen_b), boost::asio::detached);
    auto route_a = dadur_edge::loopback::route_to_registry(ca, ra->registry(), delivered_a);
    auto route_b = dadur_edge::loopback::route_to_registry(cb, rb->registry(), delivered_b);
    boost::asio::co_spawn(ex, std::move(route_a), boost::asio::detached);
    boost::asio::co_spawn(ex, std::move(route_b), boost::asio::detached);
    for (int i = 0; i < 200 && (held_by(b_, a_id_) == 0 || held_by(a_, b_id_) == 0); ++i) {
      co_await dadur_base::async::testing::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(held_by(b_, a_id_), 1u);
    EXPECT_EQ(held_by(a_, b_id_), 1u);
    EXPECT_GT(delivered_a->load(), 0);
    EXPECT_GT(delivered_b->load(), 0);
    EXPECT_GT(ta->frames_seen(), 0u);
    // A sender that does not name itself reaches the listener but no coordinator.
    auto anonymous = std::make_shared<LoopbackTcpTransport>("tcp", dadur_edge::loopback::free_loopback_port(),
                                                            std::map<std::string, std::uint16_t>{{b_id_, port_b}});
    const int before = delivered_b->load();
    const auto seen = tb->frames_seen();
    std::vector<std::uint8_t> frame{'K', 'R', 'P', 'L', 1, '{', '}'};
    auto sent = co_await anonymous->send(b_id_, std::move(frame));
    EXPECT_TRUE(sent.has_value());
    for (int i = 0; i < 40 && tb->frames_seen() == seen; ++i) {
      co_await dadur_base::async::testing::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(tb->frames_seen(), seen + 1);
    EXPECT_EQ(delivered_b->load(), before);
    co_await ra->stop();
    co_await rb->stop();
    ca->close();
    cb->close();
  });
}

TEST_F(Federation, DeliveredKeysGoThroughTheRegistrationGate) {
  namespace rep = dadur_edge::replication;
  const std::string good = signed_record("node-c", "node", 51);
  std::string forged = signed_record("node-d", "node", 53);
  const auto at = forged.find("\"scrub_signature_classical\":\"") + 30;
  forged[at] = forged[at] == 'A' ? 'B' : 'A';
  auto bridge = rep::FederationDirectoryReplicationBridge::with_config(b_, [] { return std::vector<std::string>{}; },
                                                                      4096, 4294967295u);
  const auto apply = [&](const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return run(bridge->apply_envelope_bytes(rep::EnvelopeKind::Key, std::move(bytes)));
  };
  EXPECT_TRUE(apply(good));
  EXPECT_TRUE(apply(good));  // the same record again counts as accepted
  EXPECT_FALSE(apply(forged));
  const auto lookup = [&](const std::string& id) {
    return run(dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), [&] {
      return dadur_persist::engine::pqc::directory_of(b_->backend())->lookup_public_key(id);
    }));
  };
  EXPECT_TRUE(lookup("node-c").value().has_value());
  EXPECT_FALSE(lookup("node-d").value().has_value());
}

// Families, communities, their membership revocations and location proofs travel through the
// bridge: A's listing of each kind (per member: the groups it belongs to and their removals, a
// group's own key id, its proofs), A's cached bytes applied to B (SQLite, then PostgreSQL), where
// the directory stores them with the same row hashes; records the directory refuses give false.
void group_kinds_travel_through_the_bridge(bool b_on_postgres) {
  namespace rep = dadur_edge::replication;
  namespace ft = dadur_persist::federation::types;
  const auto at = [](const char* text) { return dadur_base::rfc3339::parse_strict(text).value().instant; };
  dadur_testing::TempDir dir;
  std::optional<dadur_testing::PgDatabase> pg;
  auto a = std::make_shared<const Engine>(
      node_engine("sqlite:///" + (dir.path() / "a.db").string(), dir.path() / "a", "node-a", 11));
  auto b = std::make_shared<const Engine>(node_engine(dialect_dsn(b_on_postgres, dir, pg), dir.path() / "b", "node-b", 21));
  for (const auto* engine : {a.get(), b.get()}) {
    for (const char* id : {"fam", "fam2", "com", "m1", "m2", "m3"}) {
      register_raw(*engine, id, dadur_base::base64::encode(dadur_base::Bytes(32, 3)), std::nullopt, "user");
    }
  }
  const auto blocking = [](auto work) {
    return run(dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), std::move(work)));
  };
  {
    auto d = a->directory();
    ft::Family family{"fam", "Family", {{"m1", at("2026-01-02T00:00:00Z"), "elder"}, {"m2", at("2026-01-02T00:00:00Z"), {}}},
                      at("2026-01-01T00:00:00.5Z"), "quorum:2/3", false, ""};
    ft::Family other{"fam2", "Other", {{"m3", at("2026-01-02T00:00:00Z"), {}}}, at("2026-01-03T00:00:00Z"), "majority",
                     false, ""};
    ft::Community community{"com", "Community", {{"m1", at("2026-01-02T00:00:00Z"), {}}}, at("2026-01-01T00:00:00Z"),
                            "majority", std::nullopt, ""};
    ASSERT_TRUE(d->put_family(family));
    ASSERT_TRUE(d->put_family(other));
    ASSERT_TRUE(d->put_community(community));
    ASSERT_TRUE(d->put_family_membership_revocation(
        {"fam", "m2", at("2026-02-01T00:00:00Z"), at("2026-02-01T00:00:00Z"), "left", {"m1"}, ""}));
    ASSERT_TRUE(d->put_family_membership_revocation(
        {"fam2", "m3", at("2026-02-02T00:00:00Z"), at("2026-02-02T00:00:00Z"), std::nullopt, {}, ""}));
    ASSERT_TRUE(d->put_community_membership_revocation(
        {"com", "m1", at("2026-02-03T00:00:00Z"), at("2026-02-03T00:00:00Z"), std::nullopt, {}, ""}));
    ft::LocationProof proof;
    proof.subject_key_id = "m1";
    proof.cell_id = "872830803ffffff";
    proof.cell_resolution = 7;
    proof.asserted_at = at("2026-03-01T00:00:00Z");
    ASSERT_TRUE(d->put_location_proof(proof));
  }
  std::vector<std::string> members{"m1"};
  auto source = rep::FederationDirectoryReplicationBridge::with_config(a, [&] { return members; }, 4096, 4294967295u);
  auto sink = rep::FederationDirectoryReplicationBridge::with_config(b, [] { return std::vector<std::string>{}; }, 4096,
                                                                    4294967295u);
  const auto listed = [&](rep::EnvelopeKind kind) { return run(source->list_envelope_refs(kind)); };
  struct Case {
    rep::EnvelopeKind kind;
    std::vector<std::string> members;
    std::size_t refs;
  };
  // m1 belongs to fam and com; m3 to fam2; "fam2" names the group itself; m2 was removed from fam
  // but stays on its roster.
  const std::vector<Case> cases = {
      {rep::EnvelopeKind::Family, {"m1"}, 1},
      {rep::EnvelopeKind::Family, {"m1", "m2", "m3"}, 2},
      {rep::EnvelopeKind::Community, {"m1", "m1"}, 1},
      {rep::EnvelopeKind::Community, {"m2"}, 0},
      {rep::EnvelopeKind::FamilyMembershipRevocation, {"m1"}, 1},
      {rep::EnvelopeKind::FamilyMembershipRevocation, {"m2", "m1"}, 1},
      {rep::EnvelopeKind::FamilyMembershipRevocation, {"fam2"}, 1},
      {rep::EnvelopeKind::FamilyMembershipRevocation, {"m1", "m3", "fam2"}, 2},
      {rep::EnvelopeKind::FamilyMembershipRevocation, {"nobody"}, 0},
      {rep::EnvelopeKind::CommunityMembershipRevocation, {"m1", "com"}, 1},
      {rep::EnvelopeKind::CommunityMembershipRevocation, {"m3"}, 0},
      {rep::EnvelopeKind::LocationProof, {"m1"}, 1},
      {rep::EnvelopeKind::LocationProof, {"m2"}, 0},
  };
  for (const auto& c : cases) {
    members = c.members;
    EXPECT_EQ(listed(c.kind).size(), c.refs) << rep::wire_name(c.kind) << " " << fmt::format("{}", c.members);
  }
  // Everything listed for all members is fetched from A's cache and applied to B.
  members = {"m1", "m2", "m3"};
  const std::vector<rep::EnvelopeKind> order = {
      rep::EnvelopeKind::Family, rep::EnvelopeKind::Community, rep::EnvelopeKind::FamilyMembershipRevocation,
      rep::EnvelopeKind::CommunityMembershipRevocation, rep::EnvelopeKind::LocationProof};
  std::map<rep::EnvelopeKind, std::vector<rep::EnvelopeRef>> refs;
  for (auto kind : order) {
    refs[kind] = listed(kind);
    for (const auto& ref : refs[kind]) {
      auto bytes = run(source->fetch_envelope_bytes(kind, ref.envelope_hash));
      ASSERT_TRUE(bytes.has_value());
      EXPECT_TRUE(run(sink->apply_envelope_bytes(kind, *bytes))) << std::string(bytes->begin(), bytes->end());
    }
  }
  EXPECT_EQ(refs[rep::EnvelopeKind::Family].size(), 2u);
  EXPECT_EQ(refs[rep::EnvelopeKind::FamilyMembershipRevocation].size(), 2u);
  EXPECT_EQ(refs[rep::EnvelopeKind::FamilyMembershipRevocation][0].seq, 1769904000000u);  // removed_at 2026-02-01
  // B now lists the same refs (same row hashes, same seq) for the same members.
  auto mirror = rep::FederationDirectoryReplicationBridge::with_config(b, [&] { return members; }, 4096, 4294967295u);
  for (auto kind : order) {
    auto theirs = run(mirror->list_envelope_refs(kind));
    ASSERT_EQ(theirs.size(), refs[kind].size()) << rep::wire_name(kind);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      EXPECT_EQ(theirs[i].envelope_hash, refs[kind][i].envelope_hash) << rep::wire_name(kind);
      EXPECT_EQ(theirs[i].seq, refs[kind][i].seq) << rep::wire_name(kind);
    }
  }
  auto fam = blocking([&] { return b->directory()->lookup_family("fam"); });
  ASSERT_TRUE(fam && *fam);
  EXPECT_EQ((*fam)->members.size(), 2u);
  EXPECT_EQ((*fam)->founded_at, at("2026-01-01T00:00:00.5Z"));
  EXPECT_EQ(blocking([&] { return b->directory()->list_community_membership_revocations_for("com"); }).value().size(), 1u);
  EXPECT_EQ(blocking([&] { return b->directory()->list_location_proofs_for("m1"); }).value().size(), 1u);
  // The directory's refusals: a family that exists already, a family over an unregistered key, a
  // community with a malformed consensus protocol, a revocation of an unregistered member, a
  // community removal more than 60 s ahead, a proof finer than resolution 7, another kind's
  // wrapper, bytes that are not JSON; nothing new is stored.
  const auto stored = run(source->fetch_envelope_bytes(rep::EnvelopeKind::Family,
                                                      refs[rep::EnvelopeKind::Family][0].envelope_hash));
  ASSERT_TRUE(stored.has_value());
  const std::string again(stored->begin(), stored->end());
  const std::vector<std::pair<rep::EnvelopeKind, std::string>> refused = {
      {rep::EnvelopeKind::Family, again},
      {rep::EnvelopeKind::Family,
       R"({"family":{"family_key_id":"ghost","family_name":"x","members":[],"founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"majority","persist_row_hash":""}})"},
      {rep::EnvelopeKind::Community,
       R"({"community":{"community_key_id":"com2","community_name":"x","members":[],"founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"whoever shouts","persist_row_hash":""}})"},
      {rep::EnvelopeKind::FamilyMembershipRevocation,
       R"({"family_membership_revocation":{"family_key_id":"fam","removed_identity_key_id":"ghost","removed_at":"2026-02-01T00:00:00Z","effective_at":"2026-02-01T00:00:00Z","witness_set":[],"persist_row_hash":""}})"},
      {rep::EnvelopeKind::CommunityMembershipRevocation,
       R"({"community_membership_revocation":{"community_key_id":"com","removed_identity_key_id":"m1","removed_at":"2026-02-01T00:00:00Z","effective_at":"2999-01-01T00:00:00Z","witness_set":[],"persist_row_hash":""}})"},
      {rep::EnvelopeKind::LocationProof,
       R"({"location_proof":{"subject_key_id":"m2","cell_id":"882830829bfffff","cell_resolution":8,"asserted_at":"2026-03-01T00:00:00Z","persist_row_hash":""}})"},
      {rep::EnvelopeKind::LocationProof,
       R"({"family":{"family_key_id":"fam3","family_name":"x","members":[],"founded_at":"2026-01-01T00:00:00Z","consensus_protocol":"majority","persist_row_hash":""}})"},
      {rep::EnvelopeKind::Community, "not json"},
  };
  for (const auto& [kind, text] : refused) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(run(sink->apply_envelope_bytes(kind, std::move(bytes)))) << text;
  }
  for (auto kind : order) EXPECT_EQ(run(mirror->list_envelope_refs(kind)).size(), refs[kind].size()) << rep::wire_name(kind);
  EXPECT_TRUE(blocking([&] { return b->directory()->list_location_proofs_for("m2"); }).value().empty());
}

TEST(GroupReplication, KindsTravelThroughTheBridgeSqlite) { group_kinds_travel_through_the_bridge(false); }

TEST(GroupReplication, KindsTravelThroughTheBridgePostgres) {
  DADUR_REQUIRE_PG();
  group_kinds_travel_through_the_bridge(true);
}

// The node's rooting of announcing peers: a self-signed peer node key roots only once this node
// is owned and has recorded its consent to replicate with it; the claimed key text must still be
// the stored one, and a key nobody peered stays unrooted.
TEST_F(Federation, ConsentRootsAPeeredNodeKeyOnAnOwnedNode) {
  namespace rooting = dadur_persist::engine::rooting;
  const std::string record_text = signed_record("node-c", "node", 51);
  auto record = json::parse(record_text).value();
  const std::string c_pub(*record["record"]["pubkey_ed25519_base64"].as_string());
  auto key = json::from_value<dadur_persist::federation::types::KeyRecord>(record["record"]).value();
  ASSERT_TRUE(run(peer::register_peer_key(a_, config::PeerB{"node-c", key})).has_value());
  const std::string other_text = signed_record("node-d", "node", 53);
  auto other = json::from_value<dadur_persist::federation::types::KeyRecord>(json::parse(other_text).value()["record"]).value();
  ASSERT_TRUE(run(peer::register_peer_key(a_, config::PeerB{"node-d", other})).has_value());
  const auto& sqlite = std::get<dadur_persist::engine::BackendDispatch::Sqlite>(a_->backend().value);
  std::shared_ptr<const dadur_persist::federation::FederationDirectory> directory = a_->directory();
  const peer::ConsentRootingDirectory rooting_dir(directory, sqlite.backend, a_id_);
  const auto verdict = [&](const std::string& id, const std::string& pub) {
    return run(dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(),
                                                  [&] { return rooting::to_json(rooting_dir.root_binding(id, pub)); }));
  };
  const std::string not_rooted =
      "{\"verdict\":\"rejected\",\"reason\":\"not_rooted_at_steward\",\"key_id\":\"node-c\",\"identity_type\":\"node\"}";
  // Consent without an owner roots nothing.
  ASSERT_TRUE(run(peer::emit_replication_consent(a_, a_id_, "node-c", {})).has_value());
  EXPECT_EQ(verdict("node-c", c_pub), not_rooted);
  own();
  const std::string confirmed = verdict("node-c", c_pub);
  EXPECT_THAT(confirmed, ::testing::StartsWith("{\"verdict\":\"confirmed\",\"chain\":{\"key_id\":\"node-c\""));
  EXPECT_THAT(confirmed, ::testing::EndsWith("\"terminates_at_steward_bootstrap\":false}}"));
  EXPECT_THAT(verdict("node-c", "AAAA"), ::testing::HasSubstr("\"reason\":\"pubkey_mismatch\""));
  EXPECT_THAT(verdict("node-d", std::string(*json::parse(other_text).value()["record"]["pubkey_ed25519_base64"].as_string())),
              ::testing::HasSubstr("\"reason\":\"not_rooted_at_steward\",\"key_id\":\"node-d\""));
  EXPECT_THAT(verdict("nobody", "AAAA"), ::testing::HasSubstr("\"reason\":\"unknown_key_id\""));
}

// A revocation of `revoked` by `revoker`, its envelope signed by `signer` (hybrid, or Ed25519
// alone when `hybrid` is false), wrapped as replication delivers it.
std::string signed_revocation(const dadur_persist::signing::LocalSigner& signer, const std::string& revoker,
                              const std::string& revoked, int n, const std::string& when, bool hybrid,
                              const std::function<void(dadur_persist::federation::types::Revocation&)>& change = {}) {
  namespace ft = dadur_persist::federation::types;
  ft::Revocation r;
  r.revocation_id = fmt::format("00000000-0000-4000-8000-{:012d}", n);
  r.revoked_key_id = revoked;
  r.revoking_key_id = revoker;
  r.scrub_key_id = revoker;
  r.revoked_at = dadur_base::rfc3339::parse_strict(when)->instant;
  r.effective_at = r.revoked_at;
  r.scrub_timestamp = r.revoked_at;
  r.reason = "compromised";
  r.revocation_envelope = json::Object{{"revoked_key_id", revoked}, {"revoking_key_id", revoker},
                                       {"revoked_at", when}, {"effective_at", when}};
  auto canonical = dadur_persist::verify::canonical::vuv_produce_canonicalize(r.revocation_envelope).value();
  const auto digest = dadur_crypto::sha256(canonical);
  r.original_content_hash = dadur_base::hex::encode(dadur_base::ByteView(digest.data(), digest.size()));
  auto ed = signer.sign_ed25519_async(canonical).value();
  r.scrub_signature_classical = dadur_base::base64::encode(ed);
  if (hybrid) {
    dadur_base::Bytes bound(canonical.begin(), canonical.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    r.scrub_signature_pqc = dadur_base::base64::encode(signer.sign_ml_dsa_65(bound).value());
    r.pqc_completed_at = r.scrub_timestamp;
  }
  if (change) change(r);
  return "{\"revocation\":" + json::to_text(r) + "}";
}

// Delivered revocations and attestations are stored only when the directory's checked puts take
// them: a revocation whose hash or signature does not match its envelope, and any record a node
// key signed with Ed25519 alone (this node's key or a peer node's), is refused and nothing is
// stored; the same records complete and intact are stored.
TEST_F(Federation, DeliveredRevocationsAndAttestationsNeedTheirSignatures) {
  namespace rep = dadur_edge::replication;
  namespace ft = dadur_persist::federation::types;
  const auto& la = *a_->local_signer();
  const auto& lb = *b_->local_signer();
  register_raw(*b_, a_id_, la.public_key_b64(), *la.pqc_public_key_b64());
  RegisteredSigners signers(90);
  std::vector<std::string> victim;
  std::vector<const dadur_persist::signing::LocalSigner*> victim_signer;
  for (const char* v : {"victim-1", "victim-2", "victim-3", "victim-4", "victim-5", "victim-6"}) {
    victim_signer.push_back(&signers.get(*b_, v));
    victim.push_back(victim_signer.back()->derived_key_id());
  }
  auto bridge = rep::FederationDirectoryReplicationBridge::with_config(b_, [] { return std::vector<std::string>{}; },
                                                                      4096, 4294967295u);
  const auto apply = [&](rep::EnvelopeKind kind, const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return run(bridge->apply_envelope_bytes(kind, std::move(bytes)));
  };
  const auto revocations_of = [&](const std::string& key) {
    return run(dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), [&] {
             return dadur_persist::engine::pqc::directory_of(b_->backend())->revocations_for(key);
           }))
        .value()
        .size();
  };
  const auto flip = [](std::string& text) { text[3] = text[3] == 'A' ? 'B' : 'A'; };
  struct RevCase {
    std::string name;
    const dadur_persist::signing::LocalSigner* signer;
    std::string revoker, revoked;
    bool hybrid;
    std::function<void(ft::Revocation&)> change;
    bool stored;
  };
  const std::vector<RevCase> revocations = {
      {"peer node, hybrid", &la, a_id_, victim[0], true, {}, true},
      {"wrong content hash", &la, a_id_, victim[1], true,
       [](ft::Revocation& r) { r.original_content_hash[0] = r.original_content_hash[0] == '0' ? '1' : '0'; }, false},
      {"forged Ed25519 signature", &la, a_id_, victim[2], true, [&](ft::Revocation& r) { flip(r.scrub_signature_classical); },
       false},
      {"peer node, Ed25519 only", &la, a_id_, victim[3], false, {}, false},
      {"this node, Ed25519 only", &lb, b_id_, victim[4], false, {}, false},
      {"this node, hybrid", &lb, b_id_, victim[5], true, {}, true},
  };
  int n = 700;
  for (const auto& c : revocations) {
    SCOPED_TRACE(c.name);
    const auto text = signed_revocation(*c.signer, c.revoker, c.revoked, ++n, "2026-06-01T00:00:00Z", c.hybrid, c.change);
    EXPECT_EQ(apply(rep::EnvelopeKind::Revocation, text), c.stored);
    EXPECT_EQ(revocations_of(c.revoked), c.stored ? 1u : 0u);
  }

  // Attestations as their issuers' nodes emitted them: A's, and those of an engine holding B's
  // own key. Each is delivered complete, and a twin without its ML-DSA-65 half.
  auto b_twin = std::make_shared<const Engine>(
      node_engine("sqlite:///" + (dir_.path() / "b2.db").string(), dir_.path() / "b2", "node-b", 21));
  ASSERT_EQ(register_self(*b_twin), b_id_);
  // The subjects of the consent records are keys their issuers hold.
  for (const auto* v : victim_signer) {
    for (const auto* engine : {a_.get(), b_twin.get()}) {
      register_raw(*engine, v->derived_key_id(), v->public_key_b64(), *v->pqc_public_key_b64(), "agent");
    }
  }
  const auto emitted = [&](const std::shared_ptr<const Engine>& engine, const std::string& issuer,
                           const std::string& subject) {
    auto grant = run(peer::emit_replication_consent(engine, issuer, subject, {}));
    EXPECT_TRUE(grant.has_value()) << (grant ? "" : grant.error());
    auto row = engine->directory()->get_attestation(grant->attestation_id);
    EXPECT_TRUE(row && *row);
    return **row;
  };
  const auto held = [&](const std::string& id) { return b_->directory()->get_attestation(id).value().has_value(); };
  const auto wrap = [](const ft::Attestation& a) { return "{\"attestation\":" + json::to_text(a) + "}"; };
  struct AttCase {
    std::string name;
    ft::Attestation record;
    bool ed25519_only;
  };
  const std::vector<AttCase> attestations = {
      {"peer node, Ed25519 only", emitted(a_, a_id_, victim[0]), true},
      {"this node's key, Ed25519 only", emitted(b_twin, b_id_, victim[1]), true},
      {"peer node, hybrid", emitted(a_, a_id_, victim[2]), false},
      {"this node's key, hybrid", emitted(b_twin, b_id_, victim[3]), false},
  };
  for (auto c : attestations) {
    SCOPED_TRACE(c.name);
    if (c.ed25519_only) {
      c.record.scrub_signature_pqc.reset();
      c.record.pqc_completed_at.reset();
    }
    EXPECT_EQ(apply(rep::EnvelopeKind::Attestation, wrap(c.record)), !c.ed25519_only);
    EXPECT_EQ(held(c.record.attestation_id), !c.ed25519_only);
  }
}

// A target that records what the reconciler asks of it.
class FakeTarget : public replication_reconcile::ReconcileTarget {
 public:
  std::vector<std::string> consent;
  std::set<std::string> missing, failing;
  std::vector<std::vector<std::string>> calls;
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> candidates() override {
    co_return consent;
  }
  boost::asio::awaitable<std::expected<Lookup, std::string>> lookup(std::string key_id) override {
    if (failing.contains(key_id)) co_return std::unexpected(std::string("backend: down"));
    co_return missing.contains(key_id) ? Lookup::Missing : Lookup::Found;
  }
  boost::asio::awaitable<std::expected<void, std::string>> set_peers(
      std::vector<dadur_edge::replication::ReplicationPeer> desired) override {
    std::vector<std::string> ids;
    for (const auto& p : desired) {
      EXPECT_EQ(p.kind, dadur_edge::replication::EnvelopeKind::Attestation);
      ids.push_back(p.peer_key_id);
    }
    calls.push_back(ids);
    co_return std::expected<void, std::string>{};
  }
};

// A reconciler over a FakeTarget at a cadence of `secs`, with its setting, stop and wake-up.
struct ReconcilerUnderTest {
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
  config_reconcile::ResolvedConfig initial;
  dadur_base::async::watch::Sender<config_reconcile::ResolvedConfig> config_tx;
  dadur_base::async::watch::Sender<bool> stop_tx;
  std::shared_ptr<dadur_base::async::Notify> wake = std::make_shared<dadur_base::async::Notify>();
  JoinHandle task;

  ReconcilerUnderTest(const boost::asio::any_io_executor& executor, std::uint64_t secs)
      : initial(with_secs(secs)),
        config_tx(dadur_base::async::watch::channel(initial).first),
        stop_tx(dadur_base::async::watch::channel(false).first) {
    auto config_rx = config_tx.subscribe();
    auto stop_rx = stop_tx.subscribe();
    task = replication_reconcile::spawn(executor, target, config_rx, wake, stop_rx);
  }
  static config_reconcile::ResolvedConfig with_secs(std::uint64_t secs) {
    config_reconcile::ResolvedConfig c;
    c.replication_reconcile_secs = secs;
    return c;
  }
  // Waits up to `ms` milliseconds for the n-th call of set_peers.
  boost::asio::awaitable<bool> settle(std::size_t n, int ms = 2000) {
    for (int i = 0; i < ms && target->calls.size() < n; ++i) co_await dadur_base::async::testing::sleep_for(std::chrono::milliseconds(1));
    co_return target->calls.size() >= n;
  }
};

TEST(ReplicationReconcile, TicksNudgesRetuningAndLookupFailures) {
  dadur_base::async::testing::run([]() -> boost::asio::awaitable<void> {
    ReconcilerUnderTest r(co_await boost::asio::this_coro::executor, 3600);
    auto& target = r.target;
    auto& wake = r.wake;
    const auto settle = [&](std::size_t n) { return r.settle(n); };
    // The first tick at once: no consent gives an empty set.
    EXPECT_TRUE(co_await settle(1));
    EXPECT_TRUE(target->calls.back().empty());
    // A nudge reconciles at once; unadmitted and failing lookups are left out.
    target->consent = {"a", "b", "c"};
    target->missing = {"c"};
    target->failing = {"b"};
    wake->notify_one();
    EXPECT_TRUE(co_await settle(2));
    EXPECT_EQ(target->calls.back(), std::vector<std::string>{"a"});
    // The next good lookup brings the pair back.
    target->failing.clear();
    wake->notify_one();
    EXPECT_TRUE(co_await settle(3));
    EXPECT_EQ(target->calls.back(), (std::vector<std::string>{"a", "b"}));
    // A false stop value changes nothing; a shorter cadence takes effect at the next wake-up.
    r.stop_tx.send(false);
    r.config_tx.send(ReconcilerUnderTest::with_secs(1));
    wake->notify_one();
    EXPECT_TRUE(co_await settle(4));
    co_await dadur_base::async::testing::sleep_for(std::chrono::milliseconds(50));
    r.stop_tx.send(true);
    co_await r.task.join();
  });
}

// A changed cadence is read at the next tick: at 1 s the loop ticks on its own; once the setting
// reads 3600 s the tick that sees it logs the retune and no tick follows within seconds.
TEST(ReplicationReconcile, ChangedCadenceRetunesAtTheNextTick) {
  std::mutex seen_mutex;
  std::vector<std::string> retunes;
  const int token = dadur_base::log::add_observer([&](const dadur_base::log::Record& r) {
    if (r.message != "replication reconcile cadence retuned from config:* (hot)") return;
    std::lock_guard lock(seen_mutex);
    retunes.push_back(r.fields);
  });
  dadur_base::async::testing::run([&]() -> boost::asio::awaitable<void> {
    ReconcilerUnderTest r(co_await boost::asio::this_coro::executor, 1);
    auto& target = r.target;
    const auto settle = [&](std::size_t n, int ms) { return r.settle(n, ms); };
    // The first tick at once, the second about a second later without any nudge.
    EXPECT_TRUE(co_await settle(1, 500));
    EXPECT_TRUE(co_await settle(2, 2500));
    r.config_tx.send(ReconcilerUnderTest::with_secs(3600));
    // The next tick reads the new cadence, retunes and still reconciles.
    EXPECT_TRUE(co_await settle(3, 2500));
    {
      std::lock_guard lock(seen_mutex);
      EXPECT_EQ(retunes.size(), 1u);
      if (!retunes.empty()) {
        EXPECT_NE(retunes[0].find("period_secs=3600"), std::string::npos) << retunes[0];
      }
    }
    const std::size_t after = target->calls.size();
    co_await dadur_base::async::testing::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(target->calls.size(), after);
    r.stop_tx.send(true);
    co_await r.task.join();
  });
  dadur_base::log::remove_observer(token);
}

}  // namespace
}  // namespace dadur_server
