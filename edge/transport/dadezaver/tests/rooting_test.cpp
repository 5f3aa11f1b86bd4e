#include "edge/transport/dadezaver/rooting.hpp"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "edge/transport/dadezaver/tests/attestation_support.hpp"
#include "edge/transport/dadezaver/tests/federation_support.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/testing.hpp"

namespace dadur_edge::transport::dadezaver {
namespace {

using namespace testing;

// A directory of federation keys, each rooted at a steward; answers like the real one: unknown
// key id, key mismatch (byte-for-byte text comparison), or the chain.
class FakeDirectory final : public verify::RootingDirectory {
 public:
  std::map<std::string, std::string> keys;  // key id -> Ed25519 key, base64
  bool hybrid_pending = false;
  mutable std::atomic<int> failures{0};  // directory errors still to give
  mutable std::atomic<int> calls{0};

  verify::RootingVerdict root_binding(std::string_view key_id, std::string_view claimed) const override {
    ++calls;
    verify::RootingRejection rejection;
    rejection.key_id = std::string(key_id);
    if (failures > 0) {
      --failures;
      rejection.reason = "directory_error";
      return rejection;
    }
    auto it = keys.find(std::string(key_id));
    if (it == keys.end()) {
      rejection.reason = "unknown_key_id";
      return rejection;
    }
    if (it->second != claimed) {
      rejection.reason = "pubkey_mismatch";
      return rejection;
    }
    verify::ProvenanceChain chain;
    chain.key_id = std::string(key_id);
    verify::ProvenanceLink leaf;
    leaf.key_id = chain.key_id;
    leaf.pubkey_ed25519_base64 = it->second;
    leaf.scrub_key_id = "steward";
    if (!hybrid_pending) {
      leaf.pubkey_ml_dsa_65_base64 = "bWxkc2E=";
      leaf.scrub_signature_pqc = "cHFj";
    }
    verify::ProvenanceLink root;
    root.key_id = "steward";
    root.pubkey_ed25519_base64 = b64(ed25519_from(0xEE).public_key_bytes());
    root.pubkey_ml_dsa_65_base64 = "bWxkc2E=";
    root.scrub_signature_pqc = "cHFj";
    root.is_self_signed = true;
    chain.chain = {leaf, root};
    chain.terminates_at_steward_bootstrap = true;
    return chain;
  }
  std::expected<verify::ProvenanceChain, verify::RootingRejection> provenance_chain(std::string_view) const override {
    return std::unexpected(verify::RootingRejection{.reason = "directory_error"});
  }
};

boost::asio::awaitable<void> root_into(const RootingContext& ctx, const dadezaver_core::announce::ReceivedAnnounce& a,
                                       RootingOutcome& out) {
  out = co_await root_announce(ctx, a);
}

RootingOutcome root(const RootingContext& ctx, const dadezaver_core::announce::ReceivedAnnounce& a) {
  boost::asio::io_context io;
  RootingOutcome out = RootingOutcome::NoDirectory;
  boost::asio::co_spawn(io, root_into(ctx, a, out), boost::asio::detached);
  io.run();
  return out;
}

// What a peer record says, for comparing tables.
using Snapshot = std::map<std::string, std::tuple<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 32>, std::uint64_t>>;
Snapshot snapshot(const PeerTable& t) {
  Snapshot s;
  for (const auto& [k, p] : t.map) s[k] = {p.destination_hash, p.transport_signing_key, p.epoch};
  return s;
}

using dadur_testing::LogCapture;

struct Fixture {
  PeerIdentity alice{0x01};  // alice's transport identity
  PeerIdentity bob{0x02};
  PeerIdentity mallory{0x03};
  std::uint8_t alice_fed = 0xA1, bob_fed = 0xB1, mallory_fed = 0xC1;
  std::shared_ptr<FakeDirectory> directory = std::make_shared<FakeDirectory>();
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(64);
  std::shared_ptr<reachability::ReachabilityTracker> tracker = std::make_shared<reachability::ReachabilityTracker>();
  RootingContext ctx;

  Fixture() {
    directory->keys["alice"] = b64(ed25519_from(alice_fed).public_key_bytes());
    directory->keys["bob"] = b64(ed25519_from(bob_fed).public_key_bytes());
    ctx.directory = directory;
    ctx.peers = std::make_shared<PeerTable>();
    ctx.event_bus = bus;
    ctx.reachability = tracker;
    ctx.policy = HybridPolicy::strict();
  }
};

attestation::AnnounceAttestation AnnounceAttestationFor(const PeerIdentity& peer, const std::string& key_id,
                                                     std::uint8_t federation, std::uint64_t epoch) {
  return attestation::AnnounceAttestation::from_app_data(app_data_for(peer, key_id, federation, epoch)).value();
}
dadur_base::Bytes encode(const attestation::AnnounceAttestation& a) { return a.to_app_data().value(); }

TEST(RootingTest, RefusalsLeavePeersUnchanged) {
  Fixture f;
  auto events = f.bus->subscribe_announces();
  ASSERT_EQ(root(f.ctx, announce_of(f.alice, app_data_for(f.alice, "alice", f.alice_fed, 1))), RootingOutcome::Rooted);
  ASSERT_TRUE(events.try_recv());
  const Snapshot before = snapshot(*f.ctx.peers);

  // Mallory's federation key signs for "alice": once naming its own key (the directory refuses
  // the binding), once naming alice's key (the signature does not verify against it).
  auto mallory_for_alice = AnnounceAttestationFor(f.mallory, "alice", f.mallory_fed, 2);
  auto mallory_claiming_alice_key = mallory_for_alice;
  mallory_claiming_alice_key.federation_pubkey_ed25519_base64 = f.directory->keys["alice"];
  auto carol = AnnounceAttestationFor(f.mallory, "carol", f.mallory_fed, 0);

  struct Case {
    std::string name;
    dadezaver_core::announce::ReceivedAnnounce announce;
    RootingOutcome outcome;
    HybridPolicy policy = HybridPolicy::strict();
    bool pending = false;
    int failures = 0;
    bool no_directory = false;
    std::string warning;  // a warning logged with this message
    std::string kind;     // ... and this `kind` field
  };
  const std::string rejected =
      "announce rejected: federation key did not root (spoofed transport-identity ↔ federation-key binding)";
  std::vector<Case> cases = {
      {"signed by a key the directory lacks", announce_of(f.mallory, encode(mallory_for_alice)), RootingOutcome::Rejected,
       HybridPolicy::strict(), false, 0, false, rejected, "rooting_pubkey_mismatch"},
      {"signed by another key under the directory's key", announce_of(f.mallory, encode(mallory_claiming_alice_key)),
       RootingOutcome::SignatureRejected, HybridPolicy::strict(), false, 0, false,
       "announce rejected: attestation signature did not verify against the directory-confirmed federation key", ""},
      {"app-data not JSON", announce_of(f.mallory, dadur_base::Bytes{'n', 'o', 't', '{'}), RootingOutcome::NotAttestation},
      {"unknown key id", announce_of(f.mallory, encode(carol)), RootingOutcome::Rejected, HybridPolicy::strict(), false, 0,
       false, rejected, "rooting_unknown_key_id"},
      {"hybrid-pending chain under Strict", announce_of(f.bob, app_data_for(f.bob, "bob", f.bob_fed, 0)),
       RootingOutcome::HybridPending, HybridPolicy::strict(), true, 0, false,
       "announce rejected: rooted provenance chain is hybrid-pending under Strict policy", ""},
      {"another node's attestation in another identity's announce",
       announce_of(f.mallory, app_data_for(f.bob, "bob", f.bob_fed, 0)), RootingOutcome::KeyMismatch},
      {"same-epoch re-announce of the same key", announce_of(f.alice, app_data_for(f.alice, "alice", f.alice_fed, 1)),
       RootingOutcome::Stale},
      {"older epoch", announce_of(f.alice, app_data_for(f.alice, "alice", f.alice_fed, 0)), RootingOutcome::Stale},
      {"directory error", announce_of(f.bob, app_data_for(f.bob, "bob", f.bob_fed, 0)), RootingOutcome::Deferred,
       HybridPolicy::strict(), false, 1, false,
       "announce rooting deferred: directory error (retryable, peer not blacklisted)", "rooting_directory_error"},
      {"no rooting directory", announce_of(f.bob, app_data_for(f.bob, "bob", f.bob_fed, 0)), RootingOutcome::NoDirectory,
       HybridPolicy::strict(), false, 0, true},
  };
  for (auto& c : cases) {
    LogCapture logs;
    f.directory->hybrid_pending = c.pending;
    f.directory->failures = c.failures;
    RootingContext ctx = f.ctx;
    ctx.policy = c.policy;
    if (c.no_directory) ctx.directory = nullptr;
    EXPECT_EQ(root(ctx, c.announce), c.outcome) << c.name;
    EXPECT_EQ(snapshot(*f.ctx.peers), before) << c.name;
    if (!c.warning.empty()) {
      auto w = logs.with_message(c.warning);
      ASSERT_EQ(w.size(), 1u) << c.name;
      EXPECT_EQ(w[0].level, dadur_base::log::Level::Warn) << c.name;
      if (!c.kind.empty()) {
        EXPECT_NE(w[0].fields.find("kind=" + c.kind), std::string::npos) << c.name << w[0].fields;
      }
    }
    // Only the non-attestation case publishes (a warning without a peer key id).
    auto ev = events.try_recv();
    if (c.outcome == RootingOutcome::NotAttestation) {
      ASSERT_TRUE(ev) << c.name;
      EXPECT_EQ(ev->severity, events::Severity::Warning);
      EXPECT_FALSE(ev->peer_key_id.has_value());
      EXPECT_EQ(ev->identity_hash, std::vector<std::uint8_t>(c.announce.destination_hash.begin(), c.announce.destination_hash.end()));
      EXPECT_EQ(ev->app_data, c.announce.app_data);
      EXPECT_TRUE(ev->message.starts_with(
          "announce dropped: app-data is not a valid attestation: attestation parse: deserialize: "))
          << ev->message;
    } else {
      EXPECT_FALSE(ev) << c.name << " published " << (ev ? ev->message : "");
    }
  }
  f.directory->hybrid_pending = false;
  f.directory->failures = 0;
  // Nothing about the refused peers was remembered: bob's next announce roots.
  EXPECT_EQ(root(f.ctx, announce_of(f.bob, app_data_for(f.bob, "bob", f.bob_fed, 0))), RootingOutcome::Rooted);
}

TEST(RootingTest, RootReplaceAndPolicies) {
  Fixture f;
  auto events = f.bus->subscribe_announces();
  auto all = f.bus->subscribe_all();
  LogCapture logs;

  // First valid announce: info line, event with the key id, reachability, record.
  const auto first = announce_of(f.alice, app_data_for(f.alice, "alice", f.alice_fed, 1));
  ASSERT_EQ(root(f.ctx, first), RootingOutcome::Rooted);
  auto ev = events.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, events::NetworkEventKind::AnnounceReceived);
  EXPECT_EQ(ev->severity, events::Severity::Info);
  EXPECT_EQ(ev->peer_key_id, std::optional<std::string>("alice"));
  EXPECT_EQ(ev->transport_id, std::optional<std::string>("dadezaver-native"));
  EXPECT_EQ(ev->message, "peer rooted via authenticated cold-start path (epoch 1)");
  EXPECT_EQ(all.try_recv()->message, ev->message);
  auto info = logs.with_message("peer ROOTED via authenticated cold-start path");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].fields.find("key_id=alice"), std::string::npos);
  EXPECT_EQ(f.tracker->snapshot("alice").count("dadezaver-native"), 1u);
  {
    const auto& rec = f.ctx.peers->map.at("alice");
    EXPECT_EQ(rec.destination_hash, f.alice.destination());
    EXPECT_EQ(rec.transport_signing_key, f.alice.ed25519_key());
    EXPECT_EQ(rec.epoch, 1u);
    EXPECT_EQ(rec.provenance.key_id, "alice");
    EXPECT_EQ(rec.provenance.chain.size(), 2u);
  }

  // A greater epoch replaces the record and reports again.
  ASSERT_EQ(root(f.ctx, announce_of(f.alice, app_data_for(f.alice, "alice", f.alice_fed, 2))), RootingOutcome::Rooted);
  EXPECT_EQ(events.try_recv()->message, "peer rooted via authenticated cold-start path (epoch 2)");
  EXPECT_EQ(f.ctx.peers->map.at("alice").epoch, 2u);

  // Alice's node restarted with a new transport identity and the same epoch: the later
  // announce wins, so she is addressed at her new destination.
  const PeerIdentity alice_again(0x04);
  ASSERT_NE(alice_again.destination(), f.alice.destination());
  ASSERT_EQ(root(f.ctx, announce_of(alice_again, app_data_for(alice_again, "alice", f.alice_fed, 2))),
            RootingOutcome::Rooted);
  EXPECT_EQ(f.ctx.peers->map.at("alice").destination_hash, alice_again.destination());
  EXPECT_EQ(f.ctx.peers->map.at("alice").transport_signing_key, alice_again.ed25519_key());
  EXPECT_TRUE(events.try_recv());
  // ... and her periodic re-announce from then on is stale.
  EXPECT_EQ(root(f.ctx, announce_of(alice_again, app_data_for(alice_again, "alice", f.alice_fed, 2))),
            RootingOutcome::Stale);
  EXPECT_FALSE(events.try_recv());

  // A hybrid-pending chain roots under the lenient policies.
  f.directory->hybrid_pending = true;
  for (auto policy : {HybridPolicy::soft_freshness(std::chrono::seconds(60)), HybridPolicy::ed25519_fallback()}) {
    auto peers = std::make_shared<PeerTable>();
    RootingContext ctx = f.ctx;
    ctx.peers = peers;
    ctx.policy = policy;
    EXPECT_EQ(root(ctx, announce_of(f.bob, app_data_for(f.bob, "bob", f.bob_fed, 0))), RootingOutcome::Rooted)
        << policy.debug();
    EXPECT_EQ(peers->map.count("bob"), 1u);
  }
  EXPECT_EQ(HybridPolicy::soft_freshness(std::chrono::seconds(60)).debug(), "SoftFreshness { window: 60s }");
  EXPECT_EQ(HybridPolicy::strict().debug(), "Strict");
}

// A directory error defers the announce; the peer's next announce is evaluated in full and
// roots. The directory runs on a blocking pool here, as in the transport.
TEST(RootingTest, DirectoryErrorThenRootedOnBlockingPool) {
  Fixture f;
  boost::asio::thread_pool pool(1);
  f.ctx.blocking_pool = &pool;
  f.directory->failures = 1;
  const auto a = announce_of(f.bob, app_data_for(f.bob, "bob", f.bob_fed, 0));
  EXPECT_EQ(root(f.ctx, a), RootingOutcome::Deferred);
  EXPECT_TRUE(f.ctx.peers->map.empty());
  EXPECT_EQ(root(f.ctx, a), RootingOutcome::Rooted);
  EXPECT_EQ(f.directory->calls.load(), 2);
  EXPECT_EQ(f.ctx.peers->map.at("bob").destination_hash, f.bob.destination());
  pool.join();
}

// Against the real directory over SQLite: the steward-signed key roots; its chain has no
// post-quantum halves, so Strict refuses it and SoftFreshness roots it; a key the steward did
// not sign, and a key id nobody registered, are refused with the directory's own reasons.
TEST(RootingTest, RealDirectoryOverSqlite) {
  namespace ft = federation_testing;
  dadur_testing::TempDir tmp;
  const auto steward = ft::persist_signer(tmp.path(), "steward", 0x31);
  const auto node = ft::persist_signer(tmp.path(), "node-a", 0x41);
  const auto loner = ft::persist_signer(tmp.path(), "loner", 0x43);
  const std::vector<ft::KeyRecord> records = {ft::self_record(steward, "steward"),
                                              ft::signed_by(ft::self_record(node, "node"), steward),
                                              ft::self_record(loner, "node")};
  const auto db = tmp.path() / "directory.db";
  ft::write_directory(db, records);
  auto backend = dadur_persist::store::sqlite::SqliteBackend::open(db.string()).value();
  auto federation = std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(backend);
  RootingContext ctx;
  ctx.directory = std::make_shared<verify::FederationRootingDirectory>(federation, backend);
  ctx.peers = std::make_shared<PeerTable>();
  const PeerIdentity transport(0x07);
  const std::string key = records[1].key_id;

  LogCapture logs;
  ctx.policy = HybridPolicy::strict();
  EXPECT_EQ(root(ctx, announce_of(transport, app_data_for(transport, key, 0x41, 0))), RootingOutcome::HybridPending);
  EXPECT_TRUE(ctx.peers->map.empty());
  const auto loner_announce = announce_of(transport, app_data_for(transport, records[2].key_id, 0x43, 0));
  EXPECT_EQ(root(ctx, loner_announce), RootingOutcome::Rejected);
  const auto nobody = announce_of(transport, app_data_for(transport, "nobody", 0x44, 0));
  EXPECT_EQ(root(ctx, nobody), RootingOutcome::Rejected);
  auto warnings = logs.with_message(
      "announce rejected: federation key did not root (spoofed transport-identity ↔ federation-key binding)");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].fields.find("kind=rooting_not_rooted_at_steward"), std::string::npos) << warnings[0].fields;
  EXPECT_NE(warnings[1].fields.find("kind=rooting_unknown_key_id"), std::string::npos) << warnings[1].fields;

  ctx.policy = HybridPolicy::soft_freshness(std::chrono::seconds(60));
  EXPECT_EQ(root(ctx, announce_of(transport, app_data_for(transport, key, 0x41, 0))), RootingOutcome::Rooted);
  const auto& peer = ctx.peers->map.at(key);
  EXPECT_TRUE(peer.provenance.terminates_at_steward_bootstrap);
  ASSERT_EQ(peer.provenance.chain.size(), 2u);
  EXPECT_EQ(peer.provenance.chain[1].key_id, records[0].key_id);
  EXPECT_EQ(peer.destination_hash, transport.destination());
}

}  // namespace
}  // namespace dadur_edge::transport::dadezaver
