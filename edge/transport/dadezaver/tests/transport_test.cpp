#include "edge/transport/dadezaver/transport.hpp"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <iterator>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "dadur-keyring/src/transport_identity.hpp"
#include "edge/events.hpp"
#include "edge/transport/dadezaver/tests/transport_support.hpp"

namespace dadur_edge::transport::dadezaver {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RawPeer;
using test::Runtime;
using test::TempDir;

std::string key_of_length(std::size_t n) { return std::string(n, 'k'); }

DestinationHash hash_filled(std::uint8_t v) {
  DestinationHash h;
  h.fill(v);
  return h;
}

// Construction: the key id bound on the attestation, the inbound destination at the ordinary
// "dadur" / "edge" hash of the transport identity answering links, the resource cap on the
// engine, the interface list, and a second listen refused.
TEST(DadezaverTransportConstructionTest, BuildsTheNodeAsConfigured) {
  TempDir tmp;
  Runtime rt;
  const auto key = key_of_length(36);
  auto config = test::loopback_config(tmp.path(), key, test::free_port());
  config.add_interface(LocalInterface{"alpha", true});
  config.bootstrap_peers.push_back(test::loopback(1));
  DadezaverAuth auth;
  auth.federation_signer = test::seeded_signer(tmp, key, 0x41);
  auto built = DadezaverTransport::create(config, auth);
  ASSERT_TRUE(built) << built.error().to_string();
  auto t = *built;

  EXPECT_EQ(t->id(), "dadezaver-native");
  EXPECT_LE(t->announce_app_data().size(), 330u);
  const auto& pk = t->identity_public_key();
  const auto identity_hash = dadezaver_core::identity::Identity::compute_hash(
      std::span<const std::uint8_t, 32>(pk.data(), 32), std::span<const std::uint8_t, 32>(pk.data() + 32, 32));
  EXPECT_EQ(t->destination_hash(), addressing::edge_destination_hash(identity_hash));
  EXPECT_EQ(t->local_dest_hash(), t->destination_hash());
  {
    const auto& engine = t->node()->engine();
    std::lock_guard lock(engine->mutex);
    const auto it = engine->core.destinations.find(dadezaver_core::destination::DestinationHash{t->destination_hash()});
    ASSERT_NE(it, engine->core.destinations.end());
    EXPECT_TRUE(it->second.accepts_links);
    EXPECT_FALSE(it->second.explicit_hash);
    EXPECT_EQ(engine->core.max_incoming_resource_size, 8'388'608u + RESOURCE_ENCODING_OVERHEAD);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp / "dadezaver_storage"));

  const auto specs = t->interface_specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].stats.name, "local-server-alpha");
  EXPECT_EQ(specs[1].stats.name, "tcp-server-" + address_text(config.listen_addr));
  EXPECT_EQ(specs[2].stats.name, "tcp-client-127.0.0.1:1");
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].index, i);
    EXPECT_TRUE(specs[i].stats.online);
  }
  EXPECT_EQ(t->transport_stats(1)->kind, "TCPServerInterface");
  EXPECT_FALSE(t->transport_stats(3));

  test::Listening first(rt, t);
  auto second = rt.run(t->listen(first.channel->sender()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "transport configuration error: listen called twice");
  first.stop();
}

TEST(DadezaverTransportConstructionTest, RefusesWhatCannotWork) {
  TempDir tmp;
  {
    // A key id over 36 bytes makes an attestation no announce can carry.
    const auto key = key_of_length(37);
    DadezaverAuth auth;
    auth.federation_signer = test::seeded_signer(tmp, key, 0x42);
    auto built = DadezaverTransport::create(test::loopback_config(tmp / "long", key, test::free_port()), auth);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(),
              "transport configuration error: announce attestation is 331 bytes, over the 330-byte announce app-data "
              "limit");
    // Nothing is written: no identity, no storage directory.
    EXPECT_FALSE(std::filesystem::exists(tmp / "long"));
  }
  {
    auto built = DadezaverTransport::create(test::loopback_config(tmp / "nosigner", "k", test::free_port()), {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), TransportError::Kind::Config);
    EXPECT_NE(built.error().message().find("requires a federation signer"), std::string::npos);
  }
}

// With a keystore the identity stays out of every file: the node's storage directory gets no
// transport_identity copy either.
TEST(DadezaverTransportConstructionTest, KeystoreIdentityNeverReachesAFile) {
  TempDir tmp;
  TempDir keys;
  auto storage = dadur_keyring::storage::SoftwareSecureBlobStorage::create("transport", keys.path());
  ASSERT_TRUE(storage);
  auto keystore = std::make_shared<dadur_keyring::BlobTransportKeystore>(std::move(*storage));
  DadezaverAuth auth;
  auth.federation_signer = test::seeded_signer(tmp, "node", 0x44);
  auth.transport_keystore = keystore;
  auto built = DadezaverTransport::create(test::loopback_config(tmp / "home", "node", test::free_port()), auth);
  ASSERT_TRUE(built) << built.error().to_string();
  auto item = keystore->load("node");
  ASSERT_TRUE(item && *item);
  const std::string secret(reinterpret_cast<const char*>((*item)->data()), (*item)->size());
  std::size_t files = 0;
  for (const auto& root : {tmp / "home", keys.path()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
      EXPECT_EQ(content.find(secret.substr(32)), std::string::npos) << entry.path();
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "home" / "dadezaver_storage" / "transport_identity"));
}

TEST(TransportTablesTest, PruneDropsOnlyOldEntries) {
  TransportTables tables;
  const auto now = Clock::now();
  const auto old = now - std::chrono::seconds(601);
  const auto young = now - std::chrono::seconds(599);
  ResourceHash r1{}, r2{};
  r2[0] = 1;
  RequestId q1{}, q2{};
  q2[0] = 1;
  tables.completed_resources.with([&](auto& m) { m = {{r1, old}, {r2, young}}; });
  tables.request_responses.with([&](auto& m) {
    m.emplace(q1, TransportTables::Response{{1}, old});
    m.emplace(q2, TransportTables::Response{{2}, young});
  });
  tables.timed_out_requests.with([&](auto& m) { m = {{q1, old}, {q2, young}}; });
  EXPECT_EQ(tables.prune_older_than(now - std::chrono::seconds(600)), 3u);
  EXPECT_TRUE(tables.completed_resources.with([&](const auto& m) { return m.size() == 1 && m.contains(r2); }));
  EXPECT_TRUE(tables.request_responses.with([&](const auto& m) { return m.size() == 1 && m.contains(q2); }));
  EXPECT_TRUE(tables.timed_out_requests.with([&](const auto& m) { return m.size() == 1 && m.contains(q2); }));
}

// The listen loop's announce tick drops what nobody came back for.
TEST(DadezaverTransportListenTest, AnnounceTickPrunesSendTables) {
  TempDir tmp;
  Runtime rt;
  auto config = test::loopback_config(tmp.path(), "node", test::free_port());
  config.send_table_max_age = std::chrono::seconds(0);
  DadezaverAuth auth;
  auth.federation_signer = test::seeded_signer(tmp, "node", 0x45);
  auth.event_bus = std::make_shared<events::EventBus>(16);
  auto interfaces = auth.event_bus->subscribe_interface_events();
  auto built = DadezaverTransport::create(config, auth);
  ASSERT_TRUE(built) << built.error().to_string();
  auto t = *built;
  const auto then = Clock::now() - std::chrono::seconds(1);
  t->tables()->completed_resources.with([&](auto& m) { m.emplace(ResourceHash{}, then); });
  t->tables()->request_responses.with([&](auto& m) { m.emplace(RequestId{}, TransportTables::Response{{1}, then}); });
  t->tables()->timed_out_requests.with([&](auto& m) { m.emplace(RequestId{}, then); });
  {
    test::Listening listening(rt, t);
    EXPECT_TRUE(eventually([&] { return t->table_sizes() == TableSizes{}; }));
    listening.stop();
  }
  auto up = interfaces.try_recv();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->kind, events::NetworkEventKind::TransportUp);
  EXPECT_EQ(up->message, fmt::format("Dadezaver transport listening on {} (dest {})", address_text(config.listen_addr),
                                     dadezaver_core::destination::DestinationHash{t->destination_hash()}.to_string()));
  auto down = interfaces.try_recv();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->kind, events::NetworkEventKind::TransportDown);
  EXPECT_EQ(down->message, "Dadezaver transport listen loop exited");
  EXPECT_EQ(down->transport_id, "dadezaver-native");
}

// Shared by the send tests: a transport whose peer "peer-key" sits at a destination nobody
// answers, with short waits.
struct SendFixture : ::testing::Test {
  TempDir tmp;
  Runtime rt;
  std::shared_ptr<test::FakeRules> rules = std::make_shared<test::FakeRules>();
  std::shared_ptr<test::CountingStore> store = std::make_shared<test::CountingStore>();
  std::shared_ptr<DadezaverTransport> t;
  const DestinationHash peer_dest = hash_filled(0x5a);

  void build(bool with_rules, bool saf_enabled) {
    DadezaverAuth auth;
    auth.federation_signer = test::seeded_signer(tmp, "node", 0x43);
    if (with_rules) auth.blackhole_rules = rules;
    auto built = DadezaverTransport::create(test::loopback_config(tmp.path(), "node", test::free_port()), auth);
    ASSERT_TRUE(built) << built.error().to_string();
    t = *built;
    t->with_store_and_forward(store, saf_enabled).with_send_timings(SendTimings{300ms, 50ms, 300ms, 50ms});
    test::seed_peer(rt, *t, "peer-key", {}, peer_dest);
  }

  std::expected<TransportSendOutcome, TransportError> send(const std::string& key, std::size_t size) {
    return rt.run(t->send(key, std::vector<std::uint8_t>(size, 0x7b)));
  }
};

TEST_F(SendFixture, TooLargeTouchesNothing) {
  build(true, true);
  auto sent = send("nobody", 8'388'609);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "envelope too large: 8388609 bytes > 8388608");
  EXPECT_EQ(sent.error().error_class(), "body_too_large");
  EXPECT_EQ(store->queued.load(), 0);
  EXPECT_EQ(rules->list_calls.load(), 0);
  EXPECT_EQ(t->table_sizes(), TableSizes{});
  EXPECT_EQ(test::core_links(*t), 0u);
}

TEST_F(SendFixture, UnresolvedGoesToStoreAndForwardOnlyWhenEnabled) {
  build(true, false);
  auto refused = send("nobody", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "destination unreachable: no Dadezaver destination known for destination_key_id=nobody (not "
            "directory-resolvable and no announce received)");
  EXPECT_EQ(store->queued.load(), 0);

  t->with_store_and_forward(store, true);
  auto queued = send("nobody", 10);
  ASSERT_TRUE(queued) << queued.error().to_string();
  EXPECT_TRUE(queued->is_queued());
  EXPECT_EQ(store->queued.load(), 1);
  EXPECT_EQ(rules->list_calls.load(), 0);
  EXPECT_EQ(test::core_links(*t), 0u);
}

// The deny list: the first rule for the target's hash decides; an expired rule lets the send
// through (here to a link nobody answers, which times out), a live one blocks it at once.
TEST_F(SendFixture, DenyListFirstMatchDecides) {
  build(true, false);
  using Record = BlackholeRuleStore::Record;
  const auto now = dadur_base::rfc3339::Instant::now();
  const dadur_base::rfc3339::Instant past{now.unix_seconds - 60, 0};
  const dadur_base::rfc3339::Instant future{now.unix_seconds + 3600, 500'000'000};
  const dadur_base::Bytes match(peer_dest.begin(), peer_dest.end());
  const dadur_base::Bytes other(16, 0x01);
  auto rule = [](dadur_base::Bytes hash, std::optional<dadur_base::rfc3339::Instant> until,
                 std::optional<std::string> reason) {
    Record r;
    r.identity_hash = std::move(hash);
    r.until = until;
    r.reason = std::move(reason);
    return r;
  };
  const std::string hash_text =
      "[90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90]";
  struct Case {
    std::string name;
    std::vector<Record> rules;
    std::optional<std::string> blocked;  // the display text, or none: the send went on (and timed out)
  };
  const std::vector<Case> cases{
      {"no rule for the hash", {rule(other, std::nullopt, "spam")}, std::nullopt},
      {"rule without until", {rule(other, std::nullopt, std::nullopt), rule(match, std::nullopt, "spam \"x\"")},
       "peer blackholed: identity_hash=" + hash_text + " reason=Some(\"spam \\\"x\\\"\") until=None"},
      {"until in the past", {rule(match, past, "old")}, std::nullopt},
      {"until in the future",
       {rule(match, future, std::nullopt)},
       "peer blackholed: identity_hash=" + hash_text + " reason=None until=Some(\"" +
           dadur_base::rfc3339::format(future, dadur_base::rfc3339::Fraction::Auto,
                                       dadur_base::rfc3339::Zone::PlusZero) +
           "\")"},
      {"expired first match hides a live later one", {rule(match, past, "a"), rule(match, std::nullopt, "b")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules->rules = c.rules;
    const int hits_before = rules->hits.load();
    auto sent = send("peer-key", 100);
    ASSERT_FALSE(sent);
    if (c.blocked) {
      EXPECT_EQ(sent.error().kind(), TransportError::Kind::PeerBlackholed);
      EXPECT_EQ(sent.error().to_string(), *c.blocked);
      EXPECT_TRUE(eventually([&] { return rules->hits.load() == hits_before + 1; }));
    } else {
      EXPECT_EQ(sent.error().to_string(), "transport timeout after 300ms");
      EXPECT_EQ(rules->hits.load(), hits_before);
    }
    // Nothing the send opened is left in the node.
    EXPECT_EQ(test::core_links(*t), 0u);
  }
  rules->list_error = "boom";
  auto failed = send("peer-key", 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "transport-level i/o error: blackhole_list (check): boom");
}

// Two nodes over loopback TCP.
struct TwoNodes : ::testing::Test {
  TempDir tmp;
  Runtime rt;
  std::uint16_t port = test::free_port();

  std::shared_ptr<DadezaverTransport> transport(const std::string& dir, const std::string& key, std::uint8_t seed,
                                                std::uint16_t listen_port, std::vector<TcpAddress> peers = {},
                                                std::shared_ptr<events::EventBus> bus = nullptr) {
    DadezaverAuth auth;
    auth.federation_signer = test::seeded_signer(tmp, key, seed);
    auth.event_bus = std::move(bus);
    auto config = test::loopback_config(tmp / dir, key, listen_port);
    config.bootstrap_peers = std::move(peers);
    auto built = DadezaverTransport::create(config, auth);
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (!built) return nullptr;
    (*built)->with_send_timings(SendTimings{10'000ms, 50ms, 20'000ms, 100ms});
    return *built;
  }
};

// An envelope from one edge to another: delivered, the bytes arrive unchanged with the
// transport id and no peer key id (the receiver never rooted the sender, so the identity the
// sender proves on the link names no key), and afterwards neither side
// holds a link or a table entry.
TEST_F(TwoNodes, DeliversAndLeavesNothingOpen) {
  auto bus = std::make_shared<events::EventBus>(64);
  auto links = bus->subscribe_link_events();
  auto a = transport("a", "key-a", 0x51, port, {}, bus);
  auto b = transport("b", "key-b", 0x52, test::free_port(), {test::loopback(port)});
  ASSERT_TRUE(a && b);
  test::Listening la(rt, a);
  test::Listening lb(rt, b);
  // A announces every second; B learns the path over its connection to A.
  ASSERT_TRUE(eventually([&] { return test::has_path(*b->node(), a->destination_hash()); }));
  test::seed_peer(rt, *b, "key-a", test::signing_key_of(*a), a->destination_hash());

  std::vector<std::uint8_t> envelope(4096);
  for (std::size_t i = 0; i < envelope.size(); ++i) envelope[i] = static_cast<std::uint8_t>(i * 7);
  auto sent = rt.run(b->send("key-a", envelope));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(sent->is_delivered());

  auto frame = test::next_frame(*la.channel);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame.bytes, envelope);
  EXPECT_EQ(frame->frame.transport_id, "dadezaver-native");
  EXPECT_FALSE(frame->frame.peer);

  EXPECT_TRUE(eventually([&] {
    return test::core_links(*a) == 0 && test::core_links(*b) == 0 && a->table_sizes() == TableSizes{} &&
           b->table_sizes() == TableSizes{};
  })) << "links a=" << test::core_links(*a) << " b=" << test::core_links(*b);
  // The receiving side saw the link come and go (closed normally by the sender).
  auto established = links.try_recv();
  ASSERT_TRUE(established);
  EXPECT_EQ(established->kind, events::NetworkEventKind::LinkEstablished);
  EXPECT_EQ(established->message, "link established");
  // The sender identified itself on the link before the resource.
  auto identified = links.try_recv();
  ASSERT_TRUE(identified);
  EXPECT_EQ(identified->message, "link identified");
  EXPECT_EQ(identified->link_id, established->link_id);
  auto dropped = links.try_recv();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->kind, events::NetworkEventKind::LinkDropped);
  EXPECT_EQ(dropped->message, "link closed: PeerClosed");
  EXPECT_EQ(dropped->link_id, established->link_id);
  EXPECT_EQ(dropped->severity, events::Severity::Warning);
  la.stop();
  lb.stop();
}

// A directory that roots exactly the keys it was given, each with a complete hybrid chain.
class KnownKeysDirectory final : public verify::RootingDirectory {
 public:
  std::map<std::string, std::string> keys;  // key id -> Ed25519 key, base64

  verify::RootingVerdict root_binding(std::string_view key_id, std::string_view claimed) const override {
    auto it = keys.find(std::string(key_id));
    if (it == keys.end()) return verify::RootingRejection{.reason = "unknown_key_id", .key_id = std::string(key_id)};
    if (it->second != claimed) return verify::RootingRejection{.reason = "pubkey_mismatch", .key_id = std::string(key_id)};
    verify::ProvenanceLink link;
    link.key_id = std::string(key_id);
    link.pubkey_ed25519_base64 = it->second;
    link.pubkey_ml_dsa_65_base64 = "cHE=";
    link.scrub_signature_pqc = "c2ln";
    link.is_self_signed = true;
    verify::ProvenanceChain chain;
    chain.key_id = std::string(key_id);
    chain.chain.push_back(link);
    chain.terminates_at_steward_bootstrap = true;
    return chain;
  }
  std::expected<verify::ProvenanceChain, verify::RootingRejection> provenance_chain(std::string_view) const override {
    return std::unexpected(verify::RootingRejection{.reason = "directory_error"});
  }
};

// Each edge roots the other from its announces alone, then each reaches the other by key id.
TEST_F(TwoNodes, RootsEachOtherFromAnnouncesAndSendsBothWays) {
  auto signer_a = test::seeded_signer(tmp, "key-a", 0x57);
  auto signer_b = test::seeded_signer(tmp, "key-b", 0x58);
  auto directory = std::make_shared<KnownKeysDirectory>();
  directory->keys["key-a"] = dadur_base::base64::encode(signer_a->federation_pubkeys()->ed25519);
  directory->keys["key-b"] = dadur_base::base64::encode(signer_b->federation_pubkeys()->ed25519);
  auto make = [&](const std::string& name, std::shared_ptr<const identity::LocalSigner> signer, std::uint16_t listen,
                  std::vector<TcpAddress> peers) {
    DadezaverAuth auth;
    auth.federation_signer = std::move(signer);
    auth.rooting_directory = directory;
    auto config = test::loopback_config(tmp / name, "key-" + name, listen);
    config.bootstrap_peers = std::move(peers);
    auto built = DadezaverTransport::create(config, auth);
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    return built ? *built : nullptr;
  };
  auto a = make("a", signer_a, port, {});
  auto b = make("b", signer_b, test::free_port(), {test::loopback(port)});
  ASSERT_TRUE(a && b);
  test::Listening la(rt, a);
  test::Listening lb(rt, b);
  auto rooted = [&](const std::shared_ptr<DadezaverTransport>& at, const std::shared_ptr<DadezaverTransport>& peer,
                    const std::string& key) {
    return eventually([&] { return rt.run(at->peer_key_id_for_dest_hash(peer->destination_hash())) == key; });
  };
  ASSERT_TRUE(rooted(b, a, "key-a"));
  ASSERT_TRUE(rooted(a, b, "key-b"));
  EXPECT_FALSE(rt.run(a->peer_key_id_for_dest_hash(hash_filled(0))));

  const std::vector<std::uint8_t> hello{'h', 'i'};
  auto to_a = rt.run(b->send("key-a", hello));
  ASSERT_TRUE(to_a) << to_a.error().to_string();
  auto at_a = test::next_frame(*la.channel);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->frame.bytes, hello);
  // The sender identified itself on the link it opened: the frame names it by its key id.
  EXPECT_EQ(at_a->frame.peer, std::optional<std::string>("key-b"));

  const std::vector<std::uint8_t> answer{'o', 'k'};
  auto to_b = rt.run(a->send("key-b", answer));
  ASSERT_TRUE(to_b) << to_b.error().to_string();
  auto at_b = test::next_frame(*lb.channel);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->frame.bytes, answer);
  EXPECT_EQ(at_b->frame.peer, std::optional<std::string>("key-a"));
  EXPECT_TRUE(eventually([&] { return a->table_sizes() == TableSizes{} && b->table_sizes() == TableSizes{}; }));
  la.stop();
  lb.stop();
}

// Eight sends at once to the same peer: each on its own link, each waiting for its own resource.
TEST_F(TwoNodes, ConcurrentSendsToOnePeer) {
  auto a = transport("a", "key-a", 0x59, port);
  auto b = transport("b", "key-b", 0x5a, test::free_port(), {test::loopback(port)});
  ASSERT_TRUE(a && b);
  test::Listening la(rt, a);
  test::Listening lb(rt, b);
  ASSERT_TRUE(eventually([&] { return test::has_path(*b->node(), a->destination_hash()); }));
  test::seed_peer(rt, *b, "key-a", test::signing_key_of(*a), a->destination_hash());

  std::vector<std::future<std::expected<TransportSendOutcome, TransportError>>> sends;
  for (std::uint8_t i = 0; i < 8; ++i) sends.push_back(rt.start(b->send("key-a", std::vector<std::uint8_t>(3000, i))));
  for (auto& s : sends) {
    auto sent = s.get();
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_TRUE(sent->is_delivered());
  }
  std::set<std::uint8_t> seen;
  for (int i = 0; i < 8; ++i) {
    auto frame = test::next_frame(*la.channel);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->frame.bytes.size(), 3000u);
    seen.insert(frame->frame.bytes[0]);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(eventually([&] {
    return test::core_links(*a) == 0 && test::core_links(*b) == 0 && a->table_sizes() == TableSizes{} &&
           b->table_sizes() == TableSizes{};
  }));
  la.stop();
  lb.stop();
}

// A send abandoned while it waits for its link (the caller's task cancelled) still closes the
// link it opened.
TEST_F(TwoNodes, AbandonedSendClosesItsLink) {
  auto a = transport("a", "key-a", 0x5b, port);
  ASSERT_TRUE(a);
  a->with_send_timings(SendTimings{60'000ms, 50ms, 60'000ms, 50ms});
  test::Listening la(rt, a);
  RawPeer peer(rt, tmp / "peer", {test::loopback(port)}, /*accept=*/false, 0);
  ASSERT_TRUE(eventually([&] {
    (void)peer.node()->announce_destination(peer.dest(), std::nullopt);
    return test::has_path(*a->node(), peer.dest().bytes);
  }));
  test::seed_peer(rt, *a, "peer-key", peer.signing_key(), peer.dest().bytes);

  boost::asio::cancellation_signal cancel;
  auto sending = boost::asio::co_spawn(rt.io(), a->send("peer-key", std::vector<std::uint8_t>(100, 1)),
                                       boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  ASSERT_TRUE(eventually([&] { return test::core_links(*a) == 1; }));
  boost::asio::post(rt.io(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(sending.get(), boost::system::system_error);
  EXPECT_EQ(test::core_links(*a), 0u);
  EXPECT_TRUE(eventually([&] { return a->table_sizes() == TableSizes{}; }));
  la.stop();
}

// A peer that takes the link but never the resource: the send fails after its resource wait,
// closes its link, and the peer sees the link closed.
TEST_F(TwoNodes, ResourceTimeoutClosesTheLink) {
  auto a = transport("a", "key-a", 0x53, port);
  ASSERT_TRUE(a);
  a->with_send_timings(SendTimings{10'000ms, 50ms, 500ms, 50ms});
  test::Listening la(rt, a);
  RawPeer peer(rt, tmp / "peer", {test::loopback(port)}, /*accept=*/true, /*strategy=*/0);
  ASSERT_TRUE(eventually([&] {
    (void)peer.node()->announce_destination(peer.dest(), std::nullopt);
    return test::has_path(*a->node(), peer.dest().bytes);
  }));
  test::seed_peer(rt, *a, "peer-key", peer.signing_key(), peer.dest().bytes);

  auto sent = rt.run(a->send("peer-key", std::vector<std::uint8_t>(2000, 1)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "transport timeout after 500ms");
  EXPECT_TRUE(eventually([&] { return peer.count<test::ev::LinkClosed>() == 1; }));
  EXPECT_TRUE(eventually([&] { return test::core_links(*a) == 0 && a->table_sizes() == TableSizes{}; }));
  la.stop();
}

// A link that is never established: the send gives up after its link wait and the node drops
// the pending link.
TEST_F(TwoNodes, LinkTimeoutLeavesNoLink) {
  auto a = transport("a", "key-a", 0x54, port);
  ASSERT_TRUE(a);
  a->with_send_timings(SendTimings{400ms, 50ms, 1'000ms, 50ms});
  test::Listening la(rt, a);
  // The peer hears link requests but never answers them.
  RawPeer peer(rt, tmp / "peer", {test::loopback(port)}, /*accept=*/false, 0);
  ASSERT_TRUE(eventually([&] {
    (void)peer.node()->announce_destination(peer.dest(), std::nullopt);
    return test::has_path(*a->node(), peer.dest().bytes);
  }));
  test::seed_peer(rt, *a, "peer-key", peer.signing_key(), peer.dest().bytes);
  auto sent = rt.run(a->send("peer-key", std::vector<std::uint8_t>(100, 1)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "transport timeout after 400ms");
  EXPECT_EQ(sent.error().error_class(), "timeout");
  EXPECT_TRUE(eventually([&] { return test::core_links(*a) == 0 && a->table_sizes() == TableSizes{}; }));
  la.stop();
}

// The inbound links of the transport's node: accepted (active) and waiting for an answer.
std::pair<std::size_t, std::size_t> incoming_links(const DadezaverTransport& transport) {
  std::size_t waiting = 0, active = 0;
  const auto& engine = transport.node()->engine();
  std::lock_guard lock(engine->mutex);
  for (const auto& [id, link] : engine->core.links) {
    if (link.initiator) continue;
    if (link.state == dadezaver_core::link::LinkState::Active) ++active;
    else ++waiting;
  }
  return {active, waiting};
}

// Waits until `peer` knows the way to `a`, then asks for `n` links to it.
void ask_links(RawPeer& peer, const DadezaverTransport& a, int n) {
  ASSERT_TRUE(eventually([&] { return test::has_path(*peer.node(), a.destination_hash()); }));
  const auto key = test::signing_key_of(a);
  const dadezaver_core::destination::DestinationHash dest{a.destination_hash()};
  for (int i = 0; i < n; ++i) ASSERT_TRUE(peer.node()->connect(dest, key));
}

// One peer asking for 40 links at once gets 8 (the rest wait unanswered until the node's time-out
// for unaccepted links removes them); a second peer's link requests are still answered.
TEST_F(TwoNodes, OnePeerHoldsAtMostEightInboundLinks) {
  auto a = transport("a", "key-a", 0x55, port);
  ASSERT_TRUE(a);
  test::Listening la(rt, a);
  RawPeer rogue(rt, tmp / "rogue", {test::loopback(port)}, false, 0);
  ask_links(rogue, *a, 40);
  ASSERT_TRUE(eventually([&] { return incoming_links(*a) == std::pair<std::size_t, std::size_t>{8, 32}; }))
      << incoming_links(*a).first << " active, " << incoming_links(*a).second << " waiting";
  EXPECT_TRUE(eventually([&] { return rogue.count<test::ev::LinkEstablished>() == 8; }));

  RawPeer second(rt, tmp / "second", {test::loopback(port)}, false, 0);
  ask_links(second, *a, 3);
  EXPECT_TRUE(eventually([&] { return second.count<test::ev::LinkEstablished>() == 3; }));
  EXPECT_EQ(a->table_sizes().inbound_links, 11u);
  la.stop();
}

// With all 32 inbound links taken by peers that never identify, a new peer's link request is
// answered: the oldest unidentified link is closed to make room.
TEST_F(TwoNodes, FullTableClosesTheOldestUnidentifiedLink) {
  auto a = transport("a", "key-a", 0x57, port);
  ASSERT_TRUE(a);
  test::Listening la(rt, a);
  std::vector<std::unique_ptr<RawPeer>> rogues;
  for (int r = 0; r < 4; ++r) {
    rogues.push_back(std::make_unique<RawPeer>(rt, tmp / ("rogue" + std::to_string(r)), std::vector{test::loopback(port)},
                                               false, 0));
    auto& rogue = *rogues.back();
    ask_links(rogue, *a, 8);
    ASSERT_TRUE(eventually([&] { return rogue.count<test::ev::LinkEstablished>() == 8; })) << r;
  }
  EXPECT_EQ(a->table_sizes().inbound_links, 32u);
  RawPeer late(rt, tmp / "late", {test::loopback(port)}, false, 0);
  ask_links(late, *a, 1);
  EXPECT_TRUE(eventually([&] { return late.count<test::ev::LinkEstablished>() == 1; }));
  EXPECT_TRUE(eventually([&] { return rogues.front()->count<test::ev::LinkClosed>() == 1; }));
  EXPECT_EQ(a->table_sizes().inbound_links, 32u);
  la.stop();
}

// Links whose peer identified itself are never the ones closed to make room: with the table full
// and the oldest eight links identified, a late link request closes the oldest unidentified link
// (the second peer's), and the identified ones stay open.
TEST_F(TwoNodes, FullTableNeverClosesAnIdentifiedLink) {
  auto bus = std::make_shared<events::EventBus>(256);
  auto links = bus->subscribe_link_events();
  auto a = transport("a", "key-a", 0x58, port, {}, bus);
  ASSERT_TRUE(a);
  test::Listening la(rt, a);
  const auto a_key = test::signing_key_of(*a);
  const dadezaver_core::destination::DestinationHash a_dest{a->destination_hash()};
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<dadezaver_core::link::LinkId> first_links;
  for (int r = 0; r < 4; ++r) {
    peers.push_back(std::make_unique<RawPeer>(rt, tmp / ("peer" + std::to_string(r)), std::vector{test::loopback(port)},
                                              false, 0));
    auto& peer = *peers.back();
    ASSERT_TRUE(eventually([&] { return test::has_path(*peer.node(), a->destination_hash()); }));
    for (int i = 0; i < 8; ++i) {
      auto link = peer.node()->connect(a_dest, a_key);
      ASSERT_TRUE(link);
      if (r == 0) first_links.push_back(*link);
    }
    ASSERT_TRUE(eventually([&] { return peer.count<test::ev::LinkEstablished>() == 8; })) << r;
    if (r == 0) {
      // The first peer proves its identity on each of its links.
      for (const auto& link : first_links) ASSERT_TRUE(peers.front()->node()->identify_link(link));
      std::size_t identified = 0;
      ASSERT_TRUE(eventually([&] {
        while (auto e = links.try_recv()) identified += e->message == "link identified" ? 1 : 0;
        return identified == 8;
      }));
    }
  }
  EXPECT_EQ(a->table_sizes().inbound_links, 32u);
  RawPeer late(rt, tmp / "late", {test::loopback(port)}, false, 0);
  ask_links(late, *a, 1);
  EXPECT_TRUE(eventually([&] { return late.count<test::ev::LinkEstablished>() == 1; }));
  EXPECT_TRUE(eventually([&] { return peers[1]->count<test::ev::LinkClosed>() == 1; }));
  EXPECT_EQ(peers[0]->count<test::ev::LinkClosed>(), 0u);
  EXPECT_EQ(a->table_sizes().inbound_links, 32u);
  la.stop();
}

// A peer advertising a 64 MiB resource on an accepted link: the node refuses the advertisement
// and holds no incoming resource for it; nothing reaches the edge.
TEST_F(TwoNodes, RefusesOversizedAdvertisement) {
  auto a = transport("a", "key-a", 0x56, port);
  ASSERT_TRUE(a);
  test::Listening la(rt, a);
  std::atomic<int> refusals{0};
  dadur_base::log::set_filter("info,dadezaver_core::node::link_management=debug");
  const int token = dadur_base::log::add_observer([&](const dadur_base::log::Record& r) {
    if (r.message.find("Failed to create IncomingResource: resource exceeds size limit") != std::string::npos) ++refusals;
  });
  RawPeer rogue(rt, tmp / "rogue", {test::loopback(port)}, false, 0);
  ASSERT_TRUE(eventually([&] { return test::has_path(*rogue.node(), a->destination_hash()); }));
  const auto a_key = test::signing_key_of(*a);
  auto link = rogue.node()->connect(dadezaver_core::destination::DestinationHash{a->destination_hash()}, a_key);
  ASSERT_TRUE(link);
  ASSERT_TRUE(eventually([&] { return rogue.count<test::ev::LinkEstablished>() == 1; }));
  ASSERT_TRUE(rogue.node()->send_resource(*link, dadur_base::Bytes(64u << 20, 0)));
  EXPECT_TRUE(eventually([&] { return refusals.load() >= 1; }));
  dadur_base::log::remove_observer(token);
  dadur_base::log::set_filter("info");
  {
    const auto& engine = a->node()->engine();
    std::lock_guard lock(engine->mutex);
    for (const auto& [id, l] : engine->core.links) EXPECT_FALSE(l.incoming_resource);
  }
  EXPECT_FALSE(la.channel->try_receive());
  la.stop();
}

}  // namespace
}  // namespace dadur_edge::transport::dadezaver
