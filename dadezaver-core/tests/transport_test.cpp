// One transport driven directly: announce pacing, send paths, intake filters, the announce
// decision table, proofs, link requests, the periodic work and the action dispatch.
#include <gtest/gtest.h>

#include <random>

#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/tests/python_ref.hpp"
#include "dadezaver-core/tests/test_util.hpp"
#include "dadezaver-core/tests/transport_fixture.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::testutil;
using dadur_base::Bytes;
using transport::Hash16;
using transport::Hash32;

Hash16 h(std::uint8_t b) {
  Hash16 x{};
  x.fill(b);
  return x;
}

struct One {
  traits::ManualClock clock{1'000'000};
  std::unique_ptr<TestTransport> t;
  explicit One(TransportConfig cfg = {}, std::uint8_t seed = 1) {
    t = std::make_unique<TestTransport>(cfg, clock, memory_storage::MemoryStorage(), make_identity(seed));
  }
  std::vector<Action> actions() { return t->take_actions(); }
};

TransportConfig relay_config() {
  TransportConfig c;
  c.enable_transport = true;
  return c;
}

const Action::SendPacket* as_send(const Action& a) { return std::get_if<Action::SendPacket>(&a.value); }
const Action::Broadcast* as_broadcast(const Action& a) { return std::get_if<Action::Broadcast>(&a.value); }

// ---------------------------------------------------------------------------------------------

TEST(TransportPacing, AnnounceRateExamples) {
  struct Step {
    std::uint64_t at;
    bool blocked;
    std::uint8_t violations;
    std::uint64_t blocked_until;
    std::uint64_t last_at;
  };
  struct Case {
    std::uint8_t grace;
    std::uint64_t penalty;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {0, 0, {{0, false, 0, 0, 0}, {5000, true, 1, 10000, 0}, {8000, true, 1, 10000, 0}, {10000, true, 1, 10000, 0},
              {12000, false, 0, 10000, 12000}}},
      {1, 0, {{0, false, 0, 0, 0}, {5000, false, 1, 0, 5000}}},
      {0, 30000, {{0, false, 0, 0, 0}, {1000, true, 1, 40000, 0}, {2000, true, 1, 40000, 0}}},
  };
  for (const auto& c : cases) {
    TransportConfig cfg;
    cfg.announce_rate_target_ms = 10000;
    cfg.announce_rate_grace = c.grace;
    cfg.announce_rate_penalty_ms = c.penalty;
    One one(cfg);
    for (const auto& s : c.steps) {
      EXPECT_EQ(one.t->check_announce_rate(h(1), s.at), s.blocked) << int(c.grace) << " at " << s.at;
      auto e = one.t->storage().get_announce_rate(h(1));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->violations, s.violations) << s.at;
      EXPECT_EQ(e->blocked_until, s.blocked_until) << s.at;
      EXPECT_EQ(e->last_at, s.last_at) << s.at;
    }
  }
  // Unset target: never blocked, nothing written.
  One off;
  EXPECT_FALSE(off.t->check_announce_rate(h(1), 0));
  EXPECT_FALSE(off.t->storage().get_announce_rate(h(1)));
  // Grace 255 is never blocked; the count saturates.
  TransportConfig cfg;
  cfg.announce_rate_target_ms = 10000;
  cfg.announce_rate_grace = 255;
  One sat(cfg);
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(sat.t->check_announce_rate(h(1), static_cast<std::uint64_t>(i)));
  EXPECT_EQ(sat.t->storage().get_announce_rate(h(1))->violations, 255);
}

TEST(TransportPacing, JitterAndAnnounceTimes) {
  One one;
  EXPECT_EQ(one.t->announce_jitter_max_ms(), 500u);
  one.t->interface_airtime_ms[1] = 100;
  EXPECT_EQ(one.t->announce_jitter_max_ms(), 500u);
  one.t->interface_airtime_ms = {{1, 50}, {2, 400}};
  EXPECT_EQ(one.t->announce_jitter_max_ms(), 1200u);

  // x = 1000 little-endian after the XOR with the transport id.
  Hash16 d{};
  const auto& tid = one.t->transport_id();
  const std::uint8_t le[8] = {0xe8, 0x03, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tid[static_cast<std::size_t>(i)] ^ le[i]);
  EXPECT_EQ(one.t->deterministic_jitter_ms(d, 600), 400u);
  EXPECT_EQ(one.t->deterministic_jitter_ms(d, 500), 0u);

  // Against a few lines of Python over random inputs.
  std::mt19937_64 gen(7);
  std::string input;
  std::vector<std::uint64_t> ours;
  for (int i = 0; i < 200; ++i) {
    Hash16 dest{};
    for (auto& b : dest) b = static_cast<std::uint8_t>(gen());
    const std::uint64_t max = 1 + gen() % 100000;
    input += hex(dest) + " " + std::to_string(max) + "\n";
    ours.push_back(one.t->deterministic_jitter_ms(dest, max));
  }
  const std::string script = "tid = h('" + hex(tid) + "')\n" + R"(
for line in sys.stdin.read().split('\n'):
    if not line: continue
    d, m = line.split()
    x = int.from_bytes(bytes(a ^ b for a, b in zip(tid[:8], h(d)[:8])), 'little')
    print(x % int(m))
)";
  auto out = run_ref(script, input);
  std::string expected;
  for (auto v : ours) expected += std::to_string(v) + "\n";
  EXPECT_EQ(out, expected);

  for (int i = 0; i < 7; ++i) {
    one.clock.set(static_cast<std::uint64_t>(i) * 10);
    one.t->record_incoming_announce(3);
  }
  one.t->record_incoming_announce(4);
  EXPECT_EQ(one.t->incoming_announce_times[3], (std::deque<std::uint64_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(one.t->incoming_announce_times[4].size(), 1u);
  one.t->remove_announce_freq_tracking(3);
  one.t->remove_announce_freq_tracking(99);
  EXPECT_FALSE(one.t->incoming_announce_times.contains(3));
}

TEST(TransportPacing, InterfaceStats) {
  One one;
  one.t->interface_names = {{1, "radio"}, {2, "tcp"}};
  one.t->local_client_interfaces.insert(2);
  one.clock.set(1000);
  one.t->record_incoming_announce(1);
  auto stats = one.t->interface_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].incoming_announce_frequency, 0.0);  // one time only
  one.clock.set(2000);
  one.t->record_incoming_announce(1);
  one.t->record_incoming_announce(7);  // not registered: not listed
  one.clock.set(3000);
  stats = one.t->interface_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].name, "radio");
  EXPECT_DOUBLE_EQ(stats[0].incoming_announce_frequency, 1.0);  // 2 in 2 s
  EXPECT_FALSE(stats[0].is_local_client);
  EXPECT_TRUE(stats[1].is_local_client);
  EXPECT_EQ(one.t->iface_name(1).to_string(), "radio");
  EXPECT_EQ(one.t->iface_name(7).to_string(), "iface:7");
}

// ---------------------------------------------------------------------------------------------

Bytes data_frame(const Hash16& dest, std::uint8_t flags_extra = 0, std::size_t len = 20) {
  Bytes b = {flags_extra, 0};
  b.insert(b.end(), dest.begin(), dest.end());
  b.push_back(0);
  for (std::size_t i = 0; i < len; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

TEST(TransportSend, SendToDestinationRewriteAndPacing) {
  One one;
  auto& s = one.t->storage();
  s.set_path(h(1), storage_types::PathEntry{{}, UINT64_MAX, 4, std::nullopt, 1});
  s.set_path(h(2), storage_types::PathEntry{{}, UINT64_MAX, 4, std::nullopt, 2});
  s.set_path(h(3), storage_types::PathEntry{{}, UINT64_MAX, 4, h(0xAA), 2});
  EXPECT_EQ(one.t->send_to_destination(h(9), data_frame(h(9))).error().to_string(), "no path to destination");
  for (std::uint8_t d : {1, 2}) {
    auto f = data_frame(h(d));
    ASSERT_TRUE(one.t->send_to_destination(h(d), f));
    auto acts = one.actions();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(as_send(acts[0])->data, f);
  }
  auto f = data_frame(h(3), 0x20 | 0x80 | 0x0C);  // context flag and access-code bit are cleared
  ASSERT_TRUE(one.t->send_to_destination(h(3), f));
  auto acts = one.actions();
  const auto& out = as_send(acts[0])->data;
  ASSERT_EQ(out.size(), f.size() + 16);
  EXPECT_EQ(out[0], 0x50 | 0x0C);
  EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 18), Bytes(16, 0xAA));
  EXPECT_EQ(packet::packet_hash(out), packet::packet_hash(f));
  EXPECT_TRUE(s.has_packet_hash(packet::packet_hash(f)));
  // Already Header2: unchanged. Tiny frames: unchanged.
  Bytes h2 = data_frame(h(3), 0x40);
  h2.insert(h2.begin() + 2, 16, 0x55);
  ASSERT_TRUE(one.t->send_to_destination(h(3), h2));
  EXPECT_EQ(as_send(one.actions()[0])->data, h2);
  ASSERT_TRUE(one.t->send_to_destination(h(3), Bytes{0x00}));
  EXPECT_EQ(as_send(one.actions()[0])->data, Bytes{0x00});

  one.t->interface_ready_at[4] = one.clock.now_ms();
  EXPECT_TRUE(one.t->send_to_destination(h(1), data_frame(h(1))));
  one.actions();
  one.t->interface_ready_at[4] = one.clock.now_ms() + 1;
  auto e = one.t->send_to_destination(h(1), data_frame(h(1), 0, 21));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().ready_at_ms(), one.clock.now_ms() + 1);
  EXPECT_EQ(e.error().to_string(), fmt::format("pacing delay, ready at {} ms", one.clock.now_ms() + 1));
  EXPECT_TRUE(one.actions().empty());
  EXPECT_FALSE(s.has_packet_hash(packet::packet_hash(data_frame(h(1), 0, 21))));
}

TEST(TransportSend, ForwardLimitsAndCounters) {
  TransportConfig cfg;
  cfg.max_hops = 5;
  One one(cfg);
  packet::Packet p;
  p.destination_hash = h(1);
  p.hops = 5;
  ASSERT_TRUE(one.t->forward_on_interface_from(2, 1, p));
  EXPECT_EQ(one.t->packets_forwarded, 1u);
  p.hops = 6;
  ASSERT_TRUE(one.t->forward_on_interface_from(2, 1, p));
  EXPECT_EQ(one.t->packets_dropped, 1u);
  p.hops = 1;
  ASSERT_TRUE(one.t->forward_on_interface_from(1, 1, p));
  EXPECT_EQ(one.t->packets_forwarded, 1u);
  EXPECT_EQ(one.actions().size(), 1u);

  const auto sent = one.t->packets_sent;
  one.t->send_on_all_interfaces_except(3, data_frame(h(1)));
  EXPECT_EQ(one.t->packets_sent, sent);
  one.t->send_on_all_interfaces(data_frame(h(2)));
  EXPECT_EQ(one.t->packets_sent, sent + 1);
  auto acts = one.actions();
  EXPECT_EQ(as_broadcast(acts[0])->exclude, std::optional<transport::InterfaceId>(3));
  EXPECT_FALSE(as_broadcast(acts[1])->exclude);
  // Our own broadcast coming back is a duplicate.
  ASSERT_TRUE(one.t->process_incoming(1, data_frame(h(2))));
  EXPECT_EQ(one.t->packets_dropped, 2u);

  // A proof with no path and no given interface is not sent; with an identity that cannot
  // sign it is refused as no path too.
  Hash32 ph{};
  auto id = make_identity(3);
  EXPECT_EQ(one.t->send_proof(ph, h(7), id, false, 0).error().kind(), transport::TransportError::Kind::NoPath);
  auto pub = *identity::Identity::from_public_key_bytes(id.public_key_bytes());
  EXPECT_EQ(one.t->send_proof(ph, h(7), pub, true, 1).error().kind(), transport::TransportError::Kind::NoPath);
  ASSERT_TRUE(one.t->send_proof(ph, h(7), id, true, 1));
  auto proof = *packet::Packet::unpack(as_send(one.actions()[0])->data);
  EXPECT_EQ(proof.packet_type, packet::PacketType::Proof);
  EXPECT_EQ(proof.data.size(), 96u);
}

// ---------------------------------------------------------------------------------------------

TEST(TransportIntake, BadInputAndFilters) {
  One one;
  one.t->local_client_interfaces.insert(9);
  struct Case {
    std::string name;
    Bytes frame;
    bool error;
    std::uint64_t dropped;
  };
  Bytes ctx15 = data_frame(h(1));
  ctx15[18] = 15;
  Bytes ctx249 = data_frame(h(1));
  ctx249[18] = 249;
  Bytes flagged = data_frame(h(1), 0x80);
  Bytes foreign = data_frame(h(1), 0x50);
  foreign.insert(foreign.begin() + 2, 16, 0x77);
  Bytes plain_far = data_frame(h(1), 0x08);
  plain_far[1] = 1;
  const std::vector<Case> cases = {
      {"empty", {}, true, 0},           {"one byte", {0x00}, true, 0},
      {"18 bytes", Bytes(18, 0), true, 0}, {"context 15", ctx15, true, 0},
      {"context 249", ctx249, true, 0}, {"ifac flag on plain interface", flagged, false, 1},
      {"foreign transport id", foreign, false, 1}, {"plain packet two hops out", plain_far, false, 1},
  };
  for (const auto& c : cases) {
    const auto before = one.t->packets_dropped;
    const auto received = one.t->packets_received;
    auto r = one.t->process_incoming(1, c.frame);
    EXPECT_EQ(!r.has_value(), c.error) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), transport::TransportError::Kind::PacketFormat) << c.name;
    }
    EXPECT_EQ(one.t->packets_dropped - before, c.dropped) << c.name;
    EXPECT_EQ(one.t->packets_received, received + 1) << c.name;
  }
  EXPECT_TRUE(one.t->events.empty());
  EXPECT_EQ(one.t->storage().path_count(), 0u);

  // Hop counting: 255 stays 255 from the network, becomes 254 from a local client.
  one.t->local_destinations.insert(h(2));
  Bytes f = data_frame(h(2));
  f[1] = 255;
  ASSERT_TRUE(one.t->process_incoming(1, f));
  f.push_back(1);  // another packet
  ASSERT_TRUE(one.t->process_incoming(9, f));
  auto evs = events_of<TransportEvent::Packet>(one.t->events);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->packet->hops, 255);
  EXPECT_EQ(evs[1]->packet->hops, 254);
  // The same data frame twice: the second is a duplicate. A cache request never is.
  one.t->events.clear();
  const auto before = one.t->packets_dropped;
  ASSERT_TRUE(one.t->process_incoming(1, f));
  EXPECT_EQ(one.t->packets_dropped, before + 1);
  Bytes cr = data_frame(h(2));
  cr[18] = 8;
  ASSERT_TRUE(one.t->process_incoming(1, cr));
  ASSERT_TRUE(one.t->process_incoming(1, cr));
  EXPECT_EQ(events_of<TransportEvent::Packet>(one.t->events).size(), 2u);
  // A plain packet a neighbour sent with 0 hops passes.
  one.t->local_destinations.insert(h(3));
  ASSERT_TRUE(one.t->process_incoming(1, data_frame(h(3), 0x08)));
  EXPECT_EQ(events_of<TransportEvent::ProofRequested>(one.t->events).size(), 3u);
}

// An announce of `dest` whose random hash carries `emission_s` and whose wire hop count is
// hops - 1 (the intake counts one).
Bytes announce_frame(destination::Destination& dest, std::uint64_t emission_s, std::uint8_t hops, std::uint8_t seed,
                     std::optional<Hash16> transport_id = std::nullopt) {
  traits::DeterministicRandom rng(seed);
  auto pkt = *dest.announce(std::nullopt, rng, emission_s * 1000);
  pkt.hops = static_cast<std::uint8_t>(hops - 1);
  if (transport_id) {
    pkt.header_type = packet::HeaderType::Header2;
    pkt.transport_type = packet::TransportType::Transport;
    pkt.transport_id = transport_id;
  }
  return *pkt.to_bytes();
}

TEST(TransportAnnounce, DecisionTable) {
  auto dest = *destination::Destination::create(make_identity(9), destination::Direction::In,
                                                destination::DestinationType::Single, "app", {"x"});
  const Hash16 d = dest.hash.bytes;
  struct Case {
    std::string name;
    std::uint8_t path_hops;
    std::uint64_t path_em;
    bool unresponsive;
    bool expired;
    std::uint8_t hops;
    std::uint64_t em;
    bool improves;
  };
  const std::vector<Case> cases = {
      {"more hops, expired path", 2, 100, false, true, 4, 90, true},
      {"more hops, later", 2, 100, false, false, 4, 101, true},
      {"more hops, equal, unresponsive", 2, 100, true, false, 4, 100, true},
      {"more hops, equal", 2, 100, false, false, 4, 100, false},
      {"more hops, earlier", 2, 100, false, false, 4, 99, false},
      {"equal hops, later", 2, 100, false, false, 2, 101, true},
      {"fewer hops, equal", 3, 100, false, false, 2, 100, true},
      {"equal hops, equal", 2, 100, false, false, 2, 100, false},
      {"fewer hops, earlier", 3, 100, false, false, 2, 99, false},
  };
  for (const auto& c : cases) {
    One one;
    one.t->interface_names[1] = "a";
    // Accept the first announce, then shape the path the case needs.
    ASSERT_TRUE(one.t->process_incoming(1, announce_frame(dest, c.path_em, c.path_hops, 1))) << c.name;
    auto path = *one.t->storage().get_path(d);
    EXPECT_EQ(path.hops, c.path_hops);
    if (c.expired) path.expires_at = one.clock.now_ms() - 1;
    one.t->storage().set_path(d, path);
    if (c.unresponsive) one.t->storage().set_path_state(d, storage_types::PathState::Unresponsive);
    one.clock.advance(3000);  // outside the echo window
    one.t->events.clear();
    ASSERT_TRUE(one.t->process_incoming(1, announce_frame(dest, c.em, c.hops, 2))) << c.name;
    const auto* now_path = one.t->storage().get_path(d);
    EXPECT_EQ(now_path->hops, c.improves ? c.hops : c.path_hops) << c.name;
    EXPECT_EQ(now_path->random_blobs.size(), 2u) << c.name;
    EXPECT_EQ(events_of<TransportEvent::PathFound>(one.t->events).size(), c.improves ? 1u : 0u) << c.name;
  }
}

TEST(TransportAnnounce, ReplaysEchoesAndErrors) {
  auto dest = *destination::Destination::create(make_identity(9), destination::Direction::In,
                                                destination::DestinationType::Single, "app", {"x"});
  const Hash16 d = dest.hash.bytes;
  One one(relay_config());
  const auto first = announce_frame(dest, 100, 3, 1);
  ASSERT_TRUE(one.t->process_incoming(1, first));
  auto evs = one.t->take_events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TransportEvent::PathFound>(evs[0].value));
  EXPECT_TRUE(std::holds_alternative<TransportEvent::AnnounceReceived>(evs[1].value));
  const auto* path = one.t->storage().get_path(d);
  EXPECT_EQ(path->expires_at, one.clock.now_ms() + 604'800'000);
  EXPECT_FALSE(path->next_hop);
  const auto* rec = one.t->storage().get_announce(d);
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec->retransmit_at);
  EXPECT_LT(*rec->retransmit_at - one.clock.now_ms(), 500u);
  EXPECT_EQ(*rec->retransmit_at - one.clock.now_ms(), one.t->deterministic_jitter_ms(d, 500));
  EXPECT_EQ(one.t->storage().get_announce_cache(d)->size(), first.size());

  // The same announce again (a neighbour repeating it, one hop more): seen by the rebroadcast
  // observation, then dropped as a replay and counted.
  one.t->storage().get_announce_mut(d)->retries = 1;
  auto again = first;
  again[1] = 3;
  ASSERT_TRUE(one.t->process_incoming(2, again));
  EXPECT_EQ(one.t->packets_dropped, 1u);
  EXPECT_EQ(one.t->storage().get_announce(d)->local_rebroadcasts, 1);
  again[1] = 4;  // two hops more
  ASSERT_TRUE(one.t->process_incoming(3, again));
  EXPECT_FALSE(one.t->storage().get_announce(d)->retransmit_at);
  EXPECT_EQ(one.t->packets_dropped, 2u);
  EXPECT_TRUE(one.t->events.empty());
  // With fewer hops the same random hash passes the replay check.
  auto closer = first;
  closer[1] = 0;
  one.clock.advance(5000);
  ASSERT_TRUE(one.t->process_incoming(4, closer));
  EXPECT_EQ(one.t->storage().get_path(d)->hops, 1);

  // Forged: a changed signature byte is an announce error, nothing changes.
  auto dest2 = *destination::Destination::create(make_identity(10), destination::Direction::In,
                                                 destination::DestinationType::Single, "app", {"y"});
  auto forged = announce_frame(dest2, 100, 1, 1);
  forged[19 + 64 + 10 + 10 + 5] ^= 1;
  const auto accepted = one.t->announces_accepted;
  auto r = one.t->process_incoming(1, forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), transport::TransportError::Kind::AnnounceFailure);
  EXPECT_EQ(one.t->storage().get_path(dest2.hash.bytes), nullptr);
  EXPECT_EQ(one.t->announces_accepted, accepted);
  // Truncated: an announce error as well.
  Bytes trunc(forged.begin(), forged.begin() + 60);
  EXPECT_FALSE(one.t->process_incoming(1, trunc));
  // Our own destination: dropped silently.
  one.t->local_destinations.insert(dest2.hash.bytes);
  const auto dropped = one.t->packets_dropped;
  ASSERT_TRUE(one.t->process_incoming(1, announce_frame(dest2, 100, 1, 1)));
  EXPECT_EQ(one.t->packets_dropped, dropped);
  EXPECT_EQ(one.t->storage().get_path(dest2.hash.bytes), nullptr);
}

TEST(TransportAnnounce, LocalClientsAndRandomBlobLimit) {
  auto dest = *destination::Destination::create(make_identity(9), destination::Direction::In,
                                                destination::DestinationType::Single, "app", {"x"});
  const Hash16 d = dest.hash.bytes;
  One one;  // does not relay for others
  one.t->local_client_interfaces = {5, 6};
  ASSERT_TRUE(one.t->process_incoming(5, announce_frame(dest, 100, 1, 1)));
  const auto* rec = one.t->storage().get_announce(d);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->retransmit_at, one.clock.now_ms() + 250);
  EXPECT_EQ(rec->retries, 1);
  auto acts = one.actions();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(as_send(acts[0])->interface, 6u);
  auto relayed = *packet::Packet::unpack(as_send(acts[0])->data);
  EXPECT_EQ(relayed.transport_id, one.t->transport_id());
  EXPECT_EQ(relayed.hops, 0);  // not counted from a local client
  one.clock.advance(3000);
  ASSERT_TRUE(one.t->process_incoming(5, announce_frame(dest, 101, 1, 2)));
  EXPECT_EQ(one.t->storage().get_announce(d)->retries, 0);

  // From the network on a non-relaying node: stored, not rebroadcast.
  One plain;
  for (std::uint64_t i = 0; i < 70; ++i) {
    plain.clock.advance(3000);
    ASSERT_TRUE(plain.t->process_incoming(1, announce_frame(dest, 100 + i, 1, static_cast<std::uint8_t>(i))));
  }
  EXPECT_FALSE(plain.t->storage().get_announce(d)->retransmit_at);
  const auto* path = plain.t->storage().get_path(d);
  ASSERT_EQ(path->random_blobs.size(), 64u);
  EXPECT_EQ(announce::emission_from_blob(path->random_blobs.back()), 169u);
  EXPECT_EQ(announce::emission_from_blob(path->random_blobs.front()), 106u);
}

// ---------------------------------------------------------------------------------------------

TEST(TransportPoll, RebroadcastLifeCycleAndDeadlines) {
  One one(relay_config());
  one.t->interface_names = {{1, "a"}, {2, "b"}, {3, "c"}};
  EXPECT_EQ(one.t->next_deadline(), one.clock.now_ms() + 60'000);
  auto dest = *destination::Destination::create(make_identity(9), destination::Direction::In,
                                                destination::DestinationType::Single, "app", {"x"});
  const Hash16 d = dest.hash.bytes;
  ASSERT_TRUE(one.t->process_incoming(1, announce_frame(dest, 100, 2, 1)));
  const auto due = *one.t->storage().get_announce(d)->retransmit_at;
  EXPECT_EQ(one.t->next_deadline(), due);
  one.clock.set(due - 1);
  one.t->poll();
  EXPECT_TRUE(one.actions().empty());
  one.clock.set(due);
  one.t->poll();
  auto acts = one.actions();
  ASSERT_EQ(acts.size(), 1u);
  auto out = *packet::Packet::unpack(as_broadcast(acts[0])->data);
  EXPECT_EQ(out.hops, 2);
  EXPECT_EQ(out.transport_id, one.t->transport_id());
  EXPECT_EQ(one.t->storage().get_announce(d)->retries, 1);
  EXPECT_EQ(*one.t->storage().get_announce(d)->retransmit_at, due + 5000 + one.t->deterministic_jitter_ms(d, 500));
  EXPECT_EQ(one.t->outgoing_announce_times[2].size(), 1u);
  EXPECT_FALSE(one.t->outgoing_announce_times.contains(1));  // where it came from
  one.clock.set(*one.t->storage().get_announce(d)->retransmit_at);
  one.t->poll();
  EXPECT_EQ(one.actions().size(), 1u);
  EXPECT_EQ(one.t->storage().get_announce(d)->retries, 2);
  EXPECT_EQ(*one.t->storage().get_announce(d)->retransmit_at,
            one.clock.now_ms() + 5000 + one.t->deterministic_jitter_ms(d, 1000));
  one.clock.advance(1);
  one.t->poll();
  EXPECT_EQ(one.t->storage().get_announce(d), nullptr);
  EXPECT_EQ(one.t->packets_forwarded, 2u);

  // Deferral: two interfaces with known MTUs, both busy.
  ASSERT_TRUE(one.t->process_incoming(1, announce_frame(dest, 200, 2, 2)));
  const auto due2 = *one.t->storage().get_announce(d)->retransmit_at;
  one.clock.set(due2);
  one.t->interface_hw_mtus = {{1, 500}, {2, 500}};
  one.t->interface_ready_at = {{1, due2 + 300}, {2, due2 + 100}};
  one.t->poll();
  EXPECT_TRUE(one.actions().empty());
  EXPECT_EQ(one.t->storage().get_announce(d)->retransmit_at, due2 + 100);
  EXPECT_EQ(one.t->storage().get_announce(d)->retries, 0);

  // Path expiry raises PathLost; receipts time out.
  one.t->storage().set_receipt(h(4), storage_types::ReceiptEntry{{}, h(4), h(5), one.clock.now_ms(), 10, false});
  one.clock.advance(604'800'001);
  one.t->events.clear();
  one.t->poll();
  EXPECT_EQ(events_of<TransportEvent::PathLost>(one.t->events).size(), 1u);
  ASSERT_EQ(events_of<TransportEvent::ReceiptTimeout>(one.t->events).size(), 1u);
  EXPECT_EQ(events_of<TransportEvent::ReceiptTimeout>(one.t->events)[0]->receipt_hash, h(4));
}

TEST(TransportPoll, CapsAndLargeRebroadcasts) {
  TransportConfig cfg = relay_config();
  cfg.max_queued_announces = 1;
  One one(cfg);
  one.t->interface_names = {{1, "in"}, {2, "radio"}, {3, "tcp"}};
  transport::InterfaceAnnounceCap cap;
  cap.bitrate_bps = 800;
  cap.cap_percent = 10;
  EXPECT_EQ(cap.allowance_ms(50), 5000u);
  transport::InterfaceAnnounceCap tiny;
  tiny.bitrate_bps = 10;
  tiny.cap_percent = 9;
  EXPECT_EQ(tiny.allowance_ms(500), 0u);
  one.t->interface_announce_caps[2] = cap;

  auto dest = *destination::Destination::create(make_identity(9), destination::Direction::In,
                                                destination::DestinationType::Single, "app", {"x"});
  // An announce with 400 bytes of application data: more than 500 bytes once relayed.
  traits::DeterministicRandom rng(3);
  Bytes app(400, 0x61);
  auto pkt = *dest.announce(dadur_base::ByteView(app), rng, 100'000);
  ASSERT_TRUE(one.t->process_incoming(1, *pkt.to_bytes()));
  one.clock.set(*one.t->storage().get_announce(dest.hash.bytes)->retransmit_at);
  one.t->poll();
  auto acts = one.actions();
  // Sent on the uncapped interfaces (not only the capped one's 500-byte limit), nothing queued.
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(as_send(acts[0])->interface, 1u);
  EXPECT_EQ(as_send(acts[1])->interface, 3u);
  EXPECT_GT(as_send(acts[0])->data.size(), 500u);
  EXPECT_TRUE(one.t->interface_announce_caps[2].queue.empty());

  // Small announces: the first goes out on the capped interface, the next waits in its queue.
  auto small = *destination::Destination::create(make_identity(11), destination::Direction::In,
                                                 destination::DestinationType::Single, "app", {"s"});
  auto small2 = *destination::Destination::create(make_identity(12), destination::Direction::In,
                                                  destination::DestinationType::Single, "app", {"t"});
  auto small3 = *destination::Destination::create(make_identity(13), destination::Direction::In,
                                                  destination::DestinationType::Single, "app", {"u"});
  for (auto* dd : {&small, &small2, &small3}) {
    ASSERT_TRUE(one.t->process_incoming(1, announce_frame(*dd, 100, 2, 1)));
    one.clock.set(*one.t->storage().get_announce(dd->hash.bytes)->retransmit_at);
    one.t->poll();
  }
  acts = one.actions();
  std::size_t on_radio = 0;
  for (const auto& a : acts)
    if (as_send(a) && as_send(a)->interface == 2) ++on_radio;
  EXPECT_EQ(on_radio, 1u);
  EXPECT_EQ(one.t->interface_announce_caps[2].queue.size(), 1u);  // the third found the queue full
  ASSERT_TRUE(one.t->next_deadline());
  EXPECT_LE(*one.t->next_deadline(), one.t->interface_announce_caps[2].next_send_at);
  const Bytes queued = one.t->interface_announce_caps[2].queue.front().packet;
  for (const auto& k : one.t->storage().announce_keys()) one.t->storage().remove_announce(k);  // no retries
  one.clock.set(one.t->interface_announce_caps[2].next_send_at);
  one.t->poll();
  acts = one.actions();
  std::vector<Bytes> radio;
  for (const auto& a : acts)
    if (as_send(a) && as_send(a)->interface == 2) radio.push_back(as_send(a)->data);
  ASSERT_EQ(radio.size(), 1u);
  EXPECT_EQ(radio[0], queued);
  EXPECT_TRUE(one.t->interface_announce_caps[2].queue.empty());
}

TEST(TransportPoll, ExpiredLinkEntriesRediscover) {
  for (bool relay : {false, true}) {
    TransportConfig cfg;
    cfg.enable_transport = relay;
    One one(cfg);
    storage_types::LinkEntry e;
    e.destination_hash = h(3);
    e.proof_deadline = one.clock.now_ms();
    e.taken_hops = 1;
    one.t->storage().set_link_entry(h(8), e);
    one.t->storage().set_path(h(3), storage_types::PathEntry{{}, UINT64_MAX, 1, std::nullopt, 1});
    one.clock.advance(1);
    one.t->poll();
    auto acts = one.actions();
    ASSERT_EQ(acts.size(), 1u) << relay;
    auto req = *packet::Packet::unpack(as_broadcast(acts[0])->data);
    EXPECT_EQ(req.destination_hash, one.t->path_request_hash);
    EXPECT_EQ(req.data.size(), relay ? 48u : 32u);
    if (relay) {
      EXPECT_EQ(one.t->storage().get_path_state(h(3)), storage_types::PathState::Unresponsive);
      EXPECT_NE(one.t->storage().get_path(h(3)), nullptr);
    } else {
      EXPECT_EQ(one.t->storage().get_path(h(3)), nullptr);
      EXPECT_EQ(events_of<TransportEvent::PathLost>(one.t->events).size(), 1u);
    }
  }
}

TEST(TransportPaths, RequestSpacingAndDiscoveryRetries) {
  One one;
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(one.t->request_path(h(1), std::nullopt, tag));
  one.clock.advance(19'999);
  ASSERT_TRUE(one.t->request_path(h(1), std::nullopt, tag));
  EXPECT_EQ(one.actions().size(), 1u);
  one.clock.advance(1);
  ASSERT_TRUE(one.t->request_path(h(1), 4, tag));
  auto acts = one.actions();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(as_send(acts[0])->interface, 4u);

  One relay(relay_config());
  relay.clock.set(10'000);
  relay.t->storage().set_discovery_path_request(h(2), 3, 10'000 + 30'000);
  traits::DeterministicRandom rng(1);
  relay.t->retry_pending_discoveries(rng);
  acts = relay.actions();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(as_broadcast(acts[0])->exclude, std::optional<transport::InterfaceId>(3));
  EXPECT_EQ(relay.t->last_discovery_retry_at, 10'000u);
  relay.clock.advance(4'999);
  relay.t->retry_pending_discoveries(rng);
  EXPECT_TRUE(relay.actions().empty());
  EXPECT_EQ(relay.t->next_deadline(), 15'000u);

  // An entry whose time is up is neither retried nor answered, but the answer still removes it.
  relay.t->storage().set_discovery_path_request(h(8), 3, relay.clock.now_ms());
  relay.clock.advance(5'000);
  relay.t->storage().remove_discovery_path_request(h(2));
  relay.t->storage().set_discovery_path_request(h(8), 3, relay.clock.now_ms());
  relay.t->retry_pending_discoveries(rng);
  EXPECT_TRUE(relay.actions().empty());
  relay.t->send_discovery_path_response(h(8), 1, Bytes(40, 0));
  EXPECT_TRUE(relay.actions().empty());
  EXPECT_FALSE(relay.t->storage().get_discovery_path_request(h(8)));
  One idle;
  EXPECT_FALSE(idle.t->next_deadline());

  relay.t->storage().set_path(h(5), storage_types::PathEntry{{}, UINT64_MAX, 1, h(0xAB), 2});
  relay.t->storage().set_path(h(6), storage_types::PathEntry{{}, UINT64_MAX, 1, h(0xAC), 2});
  relay.t->storage().set_path(h(7), storage_types::PathEntry{{}, UINT64_MAX, 1, std::nullopt, 2});
  EXPECT_EQ(relay.t->drop_all_paths_via(h(0xAB)), 1u);
  EXPECT_EQ(relay.t->drop_all_paths_via(h(0xAB)), 0u);
  EXPECT_FALSE(relay.t->expire_path(h(9)));
  EXPECT_TRUE(relay.t->expire_path(h(6)));
  relay.t->mark_path_unknown_state(h(9));
  EXPECT_FALSE(relay.t->storage().get_path_state(h(9)));
}

// ---------------------------------------------------------------------------------------------

TEST(TransportLinks, RelayedRequestEntryAndClamp) {
  One one(relay_config());
  one.clock.set(1000);
  one.t->interface_hw_mtus = {{1, 500}, {2, 1064}};
  one.t->storage().set_path(h(3), storage_types::PathEntry{{}, 5, 2, h(0xCC), 3});
  Bytes payload(64, 0x42);
  const auto sig = link::mtu_signalling_bytes(1200, 1);
  payload.insert(payload.end(), sig.begin(), sig.end());
  packet::Packet req;
  req.packet_type = packet::PacketType::LinkRequest;
  req.destination_hash = h(3);
  req.hops = 1;  // counted as 2 here
  req.data = packet::PacketData::from_slice(payload);
  auto frame = *req.to_bytes();
  ASSERT_TRUE(one.t->process_incoming(1, frame));
  const auto id = link::Link::calculate_link_id(frame).bytes;
  const auto* e = one.t->storage().get_link_entry(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->proof_deadline, 43'000u);
  EXPECT_EQ(e->remaining_hops, 3);
  EXPECT_EQ(e->taken_hops, 2);
  EXPECT_FALSE(e->destination_signing_key);
  EXPECT_EQ(one.t->storage().get_path(h(3))->expires_at, 1000 + 604'800'000u);
  EXPECT_NE(one.t->storage().get_reverse(packet::truncated_packet_hash(frame)), nullptr);
  auto acts = one.actions();
  ASSERT_EQ(acts.size(), 1u);
  auto out = *packet::Packet::unpack(as_send(acts[0])->data);
  EXPECT_EQ(out.transport_id, h(0xCC));
  const auto p = out.data.as_slice();
  EXPECT_EQ(Bytes(p.begin() + 64, p.end()), (Bytes{0x20, 0x01, 0xF4}));
  EXPECT_EQ(link::Link::calculate_link_id(as_send(acts[0])->data).bytes, id);

  // Not relaying for others: ignored from the network, relayed for a local client.
  One quiet;
  quiet.t->storage().set_path(h(3), storage_types::PathEntry{{}, UINT64_MAX, 2, std::nullopt, 2});
  quiet.t->local_client_interfaces.insert(9);
  ASSERT_TRUE(quiet.t->process_incoming(1, frame));
  EXPECT_TRUE(quiet.actions().empty());
  EXPECT_EQ(quiet.t->storage().get_link_entry(id), nullptr);
  ASSERT_TRUE(quiet.t->process_incoming(9, frame));
  acts = quiet.actions();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_FALSE(packet::Packet::unpack(as_send(acts[0])->data)->transport_id);  // 2 hops, no next hop

  // No path on a relay: dropped and counted.
  One lost(relay_config());
  ASSERT_TRUE(lost.t->process_incoming(1, frame));
  EXPECT_EQ(lost.t->packets_dropped, 1u);
}

TEST(TransportProofs, ReceiptsLinkEntriesAndReverseTable) {
  One one(relay_config());
  storage_types::ReceiptEntry r;
  r.packet_hash.fill(0x31);
  r.truncated_hash = h(0x31);
  r.destination_hash = h(7);
  one.t->storage().set_receipt(h(0x31), r);
  auto proof_frame = [](const Hash16& dest, Bytes payload, packet::PacketContext ctx = packet::PacketContext::None,
                        packet::DestinationType dt = packet::DestinationType::Single) {
    packet::Packet p;
    p.packet_type = packet::PacketType::Proof;
    p.destination_type = dt;
    p.destination_hash = dest;
    p.context = ctx;
    p.data = packet::PacketData::from_slice(payload);
    return *p.to_bytes();
  };
  ASSERT_TRUE(one.t->process_incoming(1, proof_frame(h(0x31), Bytes(64, 0x09))));
  auto pr = events_of<TransportEvent::ProofReceived>(one.t->events);
  ASSERT_EQ(pr.size(), 1u);
  Bytes want(32, 0x31);
  want.insert(want.end(), 64, 0x09);
  EXPECT_EQ(pr[0]->proof, want);
  Bytes explicit_proof(32, 0x31);
  explicit_proof.insert(explicit_proof.end(), 64, 0x0A);
  ASSERT_TRUE(one.t->process_incoming(1, proof_frame(h(0x44), explicit_proof)));
  EXPECT_EQ(events_of<TransportEvent::ProofReceived>(one.t->events).size(), 2u);
  one.t->events.clear();
  ASSERT_TRUE(one.t->process_incoming(1, proof_frame(h(0x31), Bytes(65, 0x09))));
  EXPECT_TRUE(events_of<TransportEvent::ProofReceived>(one.t->events).empty());

  // Link table: wrong size, unknown direction (not counted), hop mismatch (counted).
  storage_types::LinkEntry le;
  le.destination_hash = h(3);
  le.outbound_interface = 2;
  le.receiving_interface = 1;
  le.remaining_hops = 1;
  le.taken_hops = 2;
  one.t->storage().set_link_entry(h(0x55), le);
  auto before = one.t->packets_dropped;
  ASSERT_TRUE(one.t->process_incoming(2, proof_frame(h(0x55), Bytes(97, 1), packet::PacketContext::Lrproof,
                                                     packet::DestinationType::Link)));
  EXPECT_EQ(one.t->packets_dropped, before + 1);
  ASSERT_TRUE(one.t->process_incoming(3, proof_frame(h(0x55), Bytes(96, 1), packet::PacketContext::Lrproof,
                                                     packet::DestinationType::Link)));
  EXPECT_EQ(one.t->packets_dropped, before + 1);
  Bytes hopped = proof_frame(h(0x55), Bytes(96, 2), packet::PacketContext::Lrproof, packet::DestinationType::Link);
  hopped[1] = 1;  // arrives with 2, entry expects 1
  ASSERT_TRUE(one.t->process_incoming(2, hopped));
  EXPECT_EQ(one.t->packets_dropped, before + 2);
  // Without a signing key the proof is forwarded unchecked and validates the entry.
  ASSERT_TRUE(one.t->process_incoming(2, proof_frame(h(0x55), Bytes(99, 3), packet::PacketContext::Lrproof,
                                                     packet::DestinationType::Link)));
  EXPECT_TRUE(one.t->storage().get_link_entry(h(0x55))->validated);
  auto acts = one.actions();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(as_send(acts[0])->interface, 1u);

  // Reverse table: a proof on the wrong interface consumes the entry and is not forwarded.
  one.t->events.clear();
  one.t->storage().set_reverse(h(0x66), storage_types::ReverseEntry{0, 1, 2});
  ASSERT_TRUE(one.t->process_incoming(3, proof_frame(h(0x66), Bytes(96, 4))));
  EXPECT_EQ(one.t->storage().get_reverse(h(0x66)), nullptr);
  EXPECT_TRUE(one.actions().empty());
  EXPECT_EQ(events_of<TransportEvent::Packet>(one.t->events).size(), 1u);  // handed to the node
  // A link proof that belongs to no link of this node is discarded.
  one.t->events.clear();
  ASSERT_TRUE(one.t->process_incoming(3, proof_frame(h(0x67), Bytes(96, 4), packet::PacketContext::None,
                                                     packet::DestinationType::Link)));
  EXPECT_TRUE(one.t->events.empty());
}

// ---------------------------------------------------------------------------------------------

TEST(TransportDispatch, BusyClosedMissingAndAccessCodes) {
  dadur_testing::mesh::MemoryWire w1(1, 101), w2(2, 102), w3(3, 103);
  std::vector<traits::Interface*> ifaces = {&w1.end(0), &w2.end(0), &w3.end(0)};
  w2.end(0).busy = true;
  w3.end(0).closed = true;
  std::map<transport::InterfaceId, ifac::IfacConfig> codes;
  codes.emplace(1, *ifac::IfacConfig::create(dadur_base::as_bytes(std::string("n")), std::nullopt, 8));
  std::vector<Action> acts;
  const Bytes frame = data_frame(h(1));
  acts.push_back(Action{Action::SendPacket{1, frame}});
  acts.push_back(Action{Action::SendPacket{2, frame}});
  acts.push_back(Action{Action::SendPacket{3, frame}});
  acts.push_back(Action{Action::SendPacket{9, frame}});
  acts.push_back(Action{Action::Broadcast{frame, 2}});
  auto r = transport::dispatch_actions(ifaces, std::move(acts), codes);
  ASSERT_EQ(r.retries.size(), 1u);
  EXPECT_EQ(r.retries[0].interface, 2u);
  EXPECT_EQ(r.retries[0].data, frame);
  EXPECT_EQ(r.failures, (std::vector<std::pair<transport::InterfaceId, bool>>{{2, false}, {3, true}, {3, true}}));
  ASSERT_EQ(w1.in_flight.size(), 2u);
  EXPECT_NE(w1.in_flight[0].data, frame);
  EXPECT_EQ(*codes.at(1).verify_ifac(w1.in_flight[0].data), frame);
  EXPECT_FALSE(w1.end(0).last_priority);  // the broadcast came last
  EXPECT_EQ(w2.end(0).sent, 0u);
}

// A handle held by value whose outcome names the closed state differently.
struct ValueHandle {
  enum class Outcome { Sent, Busy, Disconnected };
  transport::InterfaceId iface;
  Outcome answer;
  std::vector<Bytes>* log;
  transport::InterfaceId id() const { return iface; }
  Outcome try_send_prioritized(dadur_base::ByteView data, bool) {
    log->emplace_back(data.begin(), data.end());
    return answer;
  }
};

TEST(TransportDispatch, HandlesByValue) {
  std::vector<Bytes> log;
  std::vector<ValueHandle> handles = {{1, ValueHandle::Outcome::Sent, &log},
                                      {2, ValueHandle::Outcome::Disconnected, &log},
                                      {3, ValueHandle::Outcome::Busy, &log}};
  std::vector<Action> acts;
  acts.push_back(Action{Action::Broadcast{Bytes{1, 2, 3}, std::nullopt}});
  acts.push_back(Action{Action::SendPacket{3, Bytes{4}}});
  auto r = transport::dispatch_actions(handles, std::move(acts), {});
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(r.failures, (std::vector<std::pair<transport::InterfaceId, bool>>{{2, true}, {3, false}, {3, false}}));
  ASSERT_EQ(r.retries.size(), 1u);
  EXPECT_EQ(r.retries[0].data, Bytes{4});
}

TEST(TransportIntake, DuplicateExemptions) {
  One one(relay_config());
  one.t->local_client_interfaces.insert(9);
  one.t->local_destinations.insert(h(1));
  packet::Packet lr;
  lr.packet_type = packet::PacketType::LinkRequest;
  lr.destination_hash = h(1);
  lr.data = packet::PacketData::from_slice(Bytes(64, 3));
  const auto local_lr = *lr.to_bytes();
  ASSERT_TRUE(one.t->process_incoming(1, local_lr));
  ASSERT_TRUE(one.t->process_incoming(1, local_lr));
  EXPECT_EQ(events_of<TransportEvent::Packet>(one.t->events).size(), 2u);  // dispatched both times
  // A link request for a remote multi-hop destination from a normal interface: once.
  one.t->storage().set_path(h(2), storage_types::PathEntry{{}, UINT64_MAX, 2, h(0xBB), 3});
  lr.destination_hash = h(2);
  const auto remote_lr = *lr.to_bytes();
  ASSERT_TRUE(one.t->process_incoming(1, remote_lr));
  const auto dropped = one.t->packets_dropped;
  ASSERT_TRUE(one.t->process_incoming(1, remote_lr));
  EXPECT_EQ(one.t->packets_dropped, dropped + 1);
  // Link traffic of a forwarded link is never recorded, so it passes every time.
  storage_types::LinkEntry le;
  le.outbound_interface = 2;
  le.receiving_interface = 1;
  le.taken_hops = 1;
  le.validated = true;
  one.t->storage().set_link_entry(h(3), le);
  packet::Packet data;
  data.destination_type = packet::DestinationType::Link;
  data.destination_hash = h(3);
  data.data = packet::PacketData::from_slice(Bytes(30, 4));
  const auto link_data = *data.to_bytes();
  one.actions();
  ASSERT_TRUE(one.t->process_incoming(1, link_data));
  ASSERT_TRUE(one.t->process_incoming(1, link_data));
  EXPECT_EQ(one.actions().size(), 2u);
  EXPECT_FALSE(one.t->storage().has_packet_hash(packet::packet_hash(link_data)));
  // A link request proof for a link not ending here, already seen: dropped as a duplicate.
  packet::Packet lp;
  lp.packet_type = packet::PacketType::Proof;
  lp.destination_type = packet::DestinationType::Link;
  lp.context = packet::PacketContext::Lrproof;
  lp.destination_hash = h(4);
  lp.data = packet::PacketData::from_slice(Bytes(96, 5));
  const auto lrproof = *lp.to_bytes();
  one.t->storage().add_packet_hash(packet::packet_hash(lrproof));
  const auto before = one.t->packets_dropped;
  ASSERT_TRUE(one.t->process_incoming(1, lrproof));
  EXPECT_EQ(one.t->packets_dropped, before + 1);
  // …but one for a link of this node passes.
  one.t->local_destinations.insert(h(4));
  one.t->events.clear();
  ASSERT_TRUE(one.t->process_incoming(1, lrproof));
  EXPECT_EQ(events_of<TransportEvent::Packet>(one.t->events).size(), 1u);
}

}  // namespace
