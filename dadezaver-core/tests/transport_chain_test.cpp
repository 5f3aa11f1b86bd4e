// Several transports in one process wired in a chain A - B - C - D (B and C relay), under one
// manual clock: announces spread, path requests, data with its proof coming back, a link
// request crossing with its proof, duplicates and access codes.
#include <gtest/gtest.h>

#include "dadezaver-core/src/link/link.hpp"
#include "dadezaver-core/tests/transport_fixture.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::testutil;
using dadur_base::Bytes;

struct Chain {
  Mesh mesh;
  MeshNode* a;
  MeshNode* b;
  MeshNode* c;
  MeshNode* d;
  dadur_testing::mesh::MemoryWire* ab;
  dadur_testing::mesh::MemoryWire* bc;
  dadur_testing::mesh::MemoryWire* cd;
  std::optional<destination::Destination> dest;
  traits::DeterministicRandom rng{77};

  Chain() {
    TransportConfig relay;
    relay.enable_transport = true;
    a = &mesh.add("A", TransportConfig{}, 1);
    b = &mesh.add("B", relay, 2);
    c = &mesh.add("C", relay, 3);
    d = &mesh.add("D", TransportConfig{}, 4);
    ab = &mesh.connect(*a, 1, *b, 1);
    bc = &mesh.connect(*b, 2, *c, 1);
    cd = &mesh.connect(*c, 2, *d, 1);
    dest = *destination::Destination::create(make_identity(9), destination::Direction::In,
                                             destination::DestinationType::Single, "chat", {"room"});
    d->t->local_destinations.insert(dest->hash.bytes);
  }

  Bytes announce_d(std::optional<Bytes> app_data = std::nullopt) {
    std::optional<dadur_base::ByteView> ad;
    if (app_data) ad = dadur_base::ByteView(*app_data);
    auto pkt = dest->announce(ad, rng, mesh.clock.now_ms());
    auto bytes = *pkt->to_bytes();
    d->t->storage().set_announce_cache(dest->hash.bytes, bytes);
    d->t->send_on_all_interfaces(bytes);
    mesh.settle();
    return bytes;
  }
  const transport::Hash16& dh() const { return dest->hash.bytes; }
};

TEST(TransportChain, AnnounceSpreadsWithHeaderRewriteAndHops) {
  Chain ch;
  ch.announce_d();
  // C heard it directly; the relays have not rebroadcast yet.
  ASSERT_NE(ch.c->t->storage().get_path(ch.dh()), nullptr);
  EXPECT_EQ(ch.c->t->storage().get_path(ch.dh())->hops, 1);
  EXPECT_FALSE(ch.c->t->storage().get_path(ch.dh())->next_hop);
  EXPECT_EQ(ch.b->t->storage().get_path(ch.dh()), nullptr);
  ch.mesh.run_for(1000);
  const auto* pb = ch.b->t->storage().get_path(ch.dh());
  const auto* pa = ch.a->t->storage().get_path(ch.dh());
  ASSERT_NE(pb, nullptr);
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pb->hops, 2);
  EXPECT_EQ(pb->next_hop, ch.c->t->transport_id());
  EXPECT_EQ(pb->interface, 2u);
  EXPECT_EQ(pa->hops, 3);
  EXPECT_EQ(pa->next_hop, ch.b->t->transport_id());
  auto found = events_of<TransportEvent::PathFound>(ch.a->events);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->hops, 3);
  EXPECT_EQ(events_of<TransportEvent::AnnounceReceived>(ch.a->events).size(), 1u);
  // A does not relay: its record is kept without a rebroadcast time.
  ASSERT_NE(ch.a->t->storage().get_announce(ch.dh()), nullptr);
  EXPECT_FALSE(ch.a->t->storage().get_announce(ch.dh())->retransmit_at);
  // D dropped the echo of its own announce without counting it.
  EXPECT_EQ(ch.d->t->storage().get_path(ch.dh()), nullptr);
  // C heard B repeat the announce (two hops more than its record): no further tries.
  const auto* rec = ch.c->t->storage().get_announce(ch.dh());
  if (rec) {
    EXPECT_FALSE(rec->retransmit_at);
  }
  ch.mesh.run_for(30'000, 1000);
  EXPECT_EQ(events_of<TransportEvent::PathFound>(ch.a->events).size(), 1u);
}

TEST(TransportChain, DataCrossesAndProofComesBack) {
  Chain ch;
  ch.announce_d();
  ch.mesh.run_for(1000);
  // A originates a data packet for D.
  packet::Packet p;
  p.destination_hash = ch.dh();
  p.data = packet::PacketData::from_slice(dadur_base::as_bytes(std::string("hello over three hops")));
  auto bytes = *p.to_bytes();
  const auto ph = packet::packet_hash(bytes);
  const auto th = packet::truncated_packet_hash(bytes);
  storage_types::ReceiptEntry receipt{ph, th, ch.dh(), ch.mesh.clock.now_ms(), 30'000, false};
  ch.a->t->storage().set_receipt(th, receipt);
  ASSERT_TRUE(ch.a->t->send_to_destination(ch.dh(), bytes));
  ch.mesh.settle();
  auto got = events_of<TransportEvent::Packet>(ch.d->events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->packet_hash, ph);
  EXPECT_EQ(got[0]->packet->hops, 3);
  auto req = events_of<TransportEvent::ProofRequested>(ch.d->events);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]->packet_hash, ph);
  // Reverse entries at both relays, keyed by the truncated hash.
  EXPECT_NE(ch.b->t->storage().get_reverse(th), nullptr);
  EXPECT_NE(ch.c->t->storage().get_reverse(th), nullptr);
  EXPECT_EQ(ch.b->t->packets_forwarded, 2u);  // its announce rebroadcast and this packet
  // D proves it the way the node engine will.
  ASSERT_TRUE(ch.d->t->send_proof(ph, ch.dh(), *ch.dest->identity, true, req[0]->interface_index));
  ch.mesh.settle();
  auto proofs = events_of<TransportEvent::ProofReceived>(ch.a->events);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0]->receipt_hash, th);
  EXPECT_EQ(proofs[0]->packet_hash, ph);
  EXPECT_TRUE(ch.dest->identity->verify_proof(proofs[0]->proof, ph));
  // The reverse entries were consumed.
  EXPECT_EQ(ch.b->t->storage().get_reverse(th), nullptr);
  EXPECT_EQ(ch.c->t->storage().get_reverse(th), nullptr);
}

TEST(TransportChain, EchoOfSentDataIsDropped) {
  Chain ch;
  ch.announce_d();
  ch.mesh.run_for(1000);
  packet::Packet p;
  p.destination_hash = ch.dh();
  p.data = packet::PacketData::from_slice(dadur_base::as_bytes(std::string("once")));
  auto bytes = *p.to_bytes();
  ASSERT_TRUE(ch.a->t->send_to_destination(ch.dh(), bytes));
  ch.mesh.settle();
  const auto dropped = ch.c->t->packets_dropped;
  // The same frame replayed into C from B's side is a duplicate.
  packet::Packet fwd = *packet::Packet::unpack(bytes);
  fwd.header_type = packet::HeaderType::Header2;
  fwd.transport_type = packet::TransportType::Transport;
  fwd.transport_id = ch.c->t->transport_id();
  fwd.hops = 1;
  ASSERT_TRUE(ch.c->t->process_incoming(1, *fwd.to_bytes()));
  EXPECT_EQ(ch.c->t->packets_dropped, dropped + 1);
  EXPECT_EQ(events_of<TransportEvent::Packet>(ch.d->events).size(), 1u);
}

TEST(TransportChain, LinkRequestCrossesAndProofValidatesEntries) {
  Chain ch;
  ch.announce_d();
  ch.mesh.run_for(1000);
  ch.b->t->interface_hw_mtus = {{1, 500}, {2, 1064}};
  traits::DeterministicRandom rng(5);
  auto link = *link::Link::new_outgoing(ch.dh(), rng);
  auto req = link.build_link_request_packet_with_transport(ch.b->t->transport_id(), 0, 1200);
  ch.a->t->local_destinations.insert(link.link_id.bytes);
  ASSERT_TRUE(ch.a->t->send_on_interface(1, req));
  ch.mesh.settle();
  const auto* eb = ch.b->t->storage().get_link_entry(link.link_id.bytes);
  const auto* ec = ch.c->t->storage().get_link_entry(link.link_id.bytes);
  ASSERT_NE(eb, nullptr);
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(eb->remaining_hops, 2);
  EXPECT_EQ(eb->taken_hops, 1);
  EXPECT_EQ(ec->remaining_hops, 1);
  EXPECT_EQ(ec->taken_hops, 2);
  EXPECT_TRUE(eb->destination_signing_key);
  EXPECT_EQ(*ec->destination_signing_key, ch.dest->identity->ed25519_public());
  EXPECT_FALSE(eb->validated);
  auto at_d = events_of<TransportEvent::Packet>(ch.d->events);
  ASSERT_EQ(at_d.size(), 1u);
  const auto payload = at_d[0]->packet->data.as_slice();
  ASSERT_EQ(payload.size(), 67u);
  const auto want = link::mtu_signalling_bytes(500, req.back() == 0 ? 0 : static_cast<std::uint8_t>(req[req.size() - 3] >> 5));
  EXPECT_EQ(Bytes(payload.begin() + 64, payload.end()), Bytes(want.begin(), want.end()));
  // The link id survives the clamp and the header rewrites.
  auto d_frame = *at_d[0]->packet->to_bytes();
  EXPECT_EQ(link::Link::calculate_link_id(d_frame).bytes, link.link_id.bytes);

  // D answers with its link's proof; a forged copy is dropped at C first.
  auto incoming = *link::Link::new_incoming(payload, link.link_id, ch.dh(), rng, std::nullopt);
  auto proof = *incoming.build_proof_packet(*ch.dest->identity, 500, 1);
  Bytes forged = proof;
  forged[20] ^= 0x01;
  const auto c_dropped = ch.c->t->packets_dropped;
  ASSERT_TRUE(ch.d->t->send_on_interface(1, forged));
  ch.mesh.settle();
  EXPECT_EQ(ch.c->t->packets_dropped, c_dropped + 1);
  EXPECT_FALSE(ch.c->t->storage().get_link_entry(link.link_id.bytes)->validated);
  ASSERT_TRUE(ch.d->t->send_on_interface(1, proof));
  ch.mesh.settle();
  EXPECT_TRUE(ch.c->t->storage().get_link_entry(link.link_id.bytes)->validated);
  EXPECT_TRUE(ch.b->t->storage().get_link_entry(link.link_id.bytes)->validated);
  auto at_a = events_of<TransportEvent::Packet>(ch.a->events);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0]->packet->context, packet::PacketContext::Lrproof);
  ASSERT_TRUE(link.set_destination_keys(ch.dest->identity->ed25519_public()));
  EXPECT_TRUE(link.process_proof(at_a[0]->packet->data.as_slice()));
}

TEST(TransportChain, PathRequestsFromClientNeighbourAndDiscovery) {
  Chain ch;
  // A shared-instance client attached to B on interface 9.
  auto& client = ch.mesh.add("client", TransportConfig{}, 8);
  auto& cw = ch.mesh.connect(client, 1, *ch.b, 9);
  std::vector<Bytes> to_client;
  cw.hook = [&](int from_side, Bytes& f) {
    if (from_side == 1) to_client.push_back(f);
    return true;
  };
  ch.b->t->local_client_interfaces.insert(9);
  // Discovery: the client asks before D ever announced; B passes it on to its network interfaces.
  std::array<std::uint8_t, 16> tag{};
  tag.fill(0x11);
  ASSERT_TRUE(client.t->request_path(ch.dh(), std::nullopt, tag));
  ch.mesh.settle();
  // C had nothing cached and relays: it records a discovery for the request that came from B.
  ASSERT_TRUE(ch.c->t->storage().get_discovery_path_request(ch.dh()));
  EXPECT_EQ(ch.c->t->storage().get_discovery_path_request(ch.dh())->requesting_interface, 1u);
  ch.announce_d();
  // C answered B at once with a path response.
  EXPECT_FALSE(ch.c->t->storage().get_discovery_path_request(ch.dh()));
  ASSERT_NE(ch.b->t->storage().get_path(ch.dh()), nullptr);
  EXPECT_EQ(ch.b->t->storage().get_path(ch.dh())->hops, 2);
  // The client learnt the path through B's local-client relay.
  ASSERT_NE(client.t->storage().get_path(ch.dh()), nullptr);
  ch.mesh.run_for(1000);

  // A second client request is answered at once from B's cache.
  tag.fill(0x22);
  ch.mesh.clock.advance(25'000);
  to_client.clear();
  const auto bc_sent = ch.bc->end(0).sent;
  ASSERT_TRUE(client.t->request_path(ch.dh(), std::nullopt, tag));
  ch.mesh.settle();
  ASSERT_EQ(to_client.size(), 1u);
  auto answer = *packet::Packet::unpack(to_client[0]);
  EXPECT_EQ(answer.packet_type, packet::PacketType::Announce);
  EXPECT_EQ(answer.transport_id, ch.b->t->transport_id());
  EXPECT_EQ(answer.hops, 2);  // the cached wire count (1) plus one
  EXPECT_EQ(ch.bc->end(0).sent, bc_sent);  // not passed on to the network

  // A neighbour's request to B is answered 400 ms later on A's interface only.
  auto& a_store = ch.a->t->storage();
  (void)a_store;
  tag.fill(0x33);
  ASSERT_TRUE(ch.a->t->request_path(ch.dh(), 1, tag));
  ch.mesh.settle();
  const auto* entry = ch.b->t->storage().get_announce(ch.dh());
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->is_path_response);
  EXPECT_EQ(entry->target_interface, std::optional<InterfaceId>(1));
  EXPECT_EQ(entry->retransmit_at, ch.mesh.clock.now_ms() + 400);
  const auto sent_before = ch.ab->end(1).sent;
  const auto bc_before = ch.bc->end(0).sent;
  ch.mesh.run_for(500);
  EXPECT_EQ(ch.ab->end(1).sent, sent_before + 1);
  EXPECT_EQ(ch.bc->end(0).sent, bc_before);
}

TEST(TransportChain, IfacOnTheRelayHop) {
  Chain ch;
  auto cfg = *ifac::IfacConfig::create(dadur_base::as_bytes(std::string("mesh")), dadur_base::as_bytes(std::string("secret")), 8);
  ch.b->t->ifac_configs.emplace(2, cfg);
  ch.c->t->ifac_configs.emplace(1, cfg);
  ch.announce_d();
  ch.mesh.run_for(1000);
  ASSERT_NE(ch.a->t->storage().get_path(ch.dh()), nullptr);
  EXPECT_EQ(ch.a->t->storage().get_path(ch.dh())->hops, 3);

  // A node with another passphrase on that hop is refused.
  auto other = *ifac::IfacConfig::create(dadur_base::as_bytes(std::string("mesh")), dadur_base::as_bytes(std::string("other")), 8);
  packet::Packet p;
  p.destination_hash = ch.dh();
  p.data = packet::PacketData::from_slice(Bytes(10, 1));
  auto frame = *other.apply_ifac(*p.to_bytes());
  const auto dropped = ch.c->t->packets_dropped;
  ASSERT_TRUE(ch.c->t->process_incoming(1, frame));
  EXPECT_EQ(ch.c->t->packets_dropped, dropped + 1);
  // A coded frame on a plain interface is dropped too.
  ASSERT_TRUE(ch.c->t->process_incoming(2, frame));
  EXPECT_EQ(ch.c->t->packets_dropped, dropped + 2);
}

}  // namespace
