// The node engine on its own: building, destinations and the probe responder, the closing step
// of every entry (local delivery, proof strategies, fresh path responses, identities, proofs,
// link-id translation, event planes), the deadline, interface life and the outbound operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/node/event.hpp"
#include "dadezaver-core/tests/link_fixture.hpp"
#include "dadezaver-core/tests/node_fixture.hpp"
#include "dadezaver-core/tests/test_util.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::testutil;
using destination::DestinationHash;
using node::event::EventPlane;
namespace ev = node::event;

constexpr std::uint64_t T0 = 1'000'000;

dadur_base::Bytes announce_frame(destination::Destination& d, std::optional<dadur_base::ByteView> app_data,
                                 std::uint64_t now, std::uint8_t seed = 9) {
  traits::DeterministicRandom rng(seed);
  return *d.announce(app_data, rng, now)->to_bytes();
}

// ---------------------------------------------------------------------------------------------
// Building

TEST(NodeCoreBuild, FreshNodeDefaults) {
  SoloNode a;
  SoloNode b(NodeCoreBuilder{}, T0, 2);
  EXPECT_NE(a.node.node_identity().hash(), b.node.node_identity().hash());
  EXPECT_TRUE(a.node.node_identity().has_private_key());
  EXPECT_TRUE(a.node.destinations.empty());
  EXPECT_TRUE(a.node.management_destinations.empty());
  EXPECT_FALSE(a.node.next_management_announce_ms);
  EXPECT_FALSE(a.node.destination_filter);
  // Nothing due anywhere: no deadline.
  EXPECT_EQ(a.node.next_deadline(), std::nullopt);
  auto out = a.node.process_events_and_actions();
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(out.next_deadline_ms, std::nullopt);

  // Resources are bounded unless a caller asks for no limit.
  EXPECT_EQ(a.node.max_incoming_resource_size, 16u * 1024 * 1024);
  NodeCoreBuilder unlimited;
  unlimited.max_incoming_resource_size = std::numeric_limits<std::uint64_t>::max();
  SoloNode c(std::move(unlimited));
  EXPECT_EQ(c.node.max_incoming_resource_size, std::numeric_limits<std::uint64_t>::max());
}

TEST(NodeCoreBuild, GivenIdentityIsKept) {
  NodeCoreBuilder builder;
  builder.identity(seeded_identity(40));
  builder.identity(seeded_identity(41));  // replaces the first
  SoloNode s(std::move(builder));
  EXPECT_EQ(s.node.node_identity().hash(), seeded_identity(41).hash());
  EXPECT_EQ(s.node.transport.transport_id(), seeded_identity(41).hash());
}

TEST(NodeCoreBuild, ProbeResponder) {
  NodeCoreBuilder builder;
  builder.identity(seeded_identity(7));
  builder.respond_to_probes = true;
  LogCapture logs("dadezaver_core::node", "info");
  SoloNode s(std::move(builder), 5'000);

  const auto& id = s.node.node_identity();
  const auto expected_hash = destination::Destination::compute_destination_hash(
      destination::Destination::compute_name_hash("dzvtransport", {"probe"}), id.hash());
  ASSERT_EQ(s.node.destinations.size(), 1u);
  const auto& [hash, probe] = *s.node.destinations.begin();
  EXPECT_EQ(hash, expected_hash);
  EXPECT_EQ(probe.proof_strategy, destination::ProofStrategy::ProveAll);
  EXPECT_EQ(probe.direction, destination::Direction::In);
  ASSERT_TRUE(probe.identity);
  EXPECT_EQ(probe.identity->hash(), id.hash());  // the node's own keys
  EXPECT_TRUE(s.node.transport.local_destinations.contains(hash.bytes));
  EXPECT_EQ(s.node.management_destinations, std::vector<DestinationHash>{hash});
  EXPECT_EQ(s.node.next_management_announce_ms, 20'000u);
  // With nothing else due, the management announce is the deadline.
  EXPECT_EQ(s.node.next_deadline(), 20'000u);
  EXPECT_EQ(logs.count_containing("Probe responder at <" + hash.to_string() + "> active"), 1u);
  EXPECT_EQ(logs.count_containing("[IDENTITY] probe_destination=" + hash.to_string() + " aspect=dzvtransport.probe"), 1u);
}

TEST(NodeCoreBuild, ErrorTexts) {
  using node::SendError;
  const std::vector<std::pair<SendError, std::string>> send = {
      {SendError::Kind::NoPath, "no path to destination"},
      {SendError::Kind::TooLarge, "data too large for single packet"},
      {SendError::Kind::NoLink, "no link available"},
      {SendError::Kind::LinkFailed, "link failed"},
      {SendError::Kind::Busy, "busy"},
      {SendError::pacing_delay(1234), "pacing delay until 1234ms"},
      {SendError::Kind::EncryptionFailed, "encryption failed"},
  };
  for (const auto& [e, text] : send) EXPECT_EQ(e.to_string(), text);
  EXPECT_EQ(static_cast<int>(SendError::Kind::EncryptionFailed), 6);
  using node::RequestError;
  const std::vector<std::pair<RequestError, std::string>> req = {
      {RequestError::LinkNotFound, "link not found"},         {RequestError::LinkNotActive, "link not active"},
      {RequestError::PayloadTooLarge, "payload exceeds link MDU"}, {RequestError::RequestNotFound, "request not found"},
      {RequestError::EncryptionFailed, "packet encryption failed"}, {RequestError::EncodingFailed, "msgpack encoding failed"},
  };
  for (const auto& [e, text] : req) EXPECT_EQ(node::request::to_string(e), text);
}

// ---------------------------------------------------------------------------------------------
// Destinations

TEST(NodeCoreDestinations, RegisterInOutAndReplace) {
  SoloNode s;
  const auto id = seeded_identity(3);
  auto out_dest = *destination::Destination::create(id, destination::Direction::Out, packet::DestinationType::Single,
                                                    "app", {"out"});
  const auto out_hash = out_dest.hash;
  s.node.register_destination(std::move(out_dest));
  EXPECT_TRUE(s.node.destinations.contains(out_hash));
  EXPECT_TRUE(s.node.transport.local_destinations.empty());

  auto first = single_in(id);
  first.proof_strategy = destination::ProofStrategy::ProveApp;
  const auto hash = first.hash;
  s.node.register_destination(std::move(first));
  EXPECT_TRUE(s.node.transport.local_destinations.contains(hash.bytes));
  auto second = single_in(id);
  s.node.register_destination(std::move(second));
  EXPECT_EQ(s.node.destinations.size(), 2u);
  EXPECT_EQ(s.node.destinations.at(hash).proof_strategy, destination::ProofStrategy::ProveNone);
}

TEST(NodeCoreDestinations, PersistedRatchetKeys) {
  SoloNode s;
  const auto owner = seeded_identity(3);
  // A signed ratchet list of this destination, and one signed by another identity.
  auto source = single_in(owner);
  ASSERT_TRUE(source.enable_ratchets());
  traits::DeterministicRandom rng(1);
  ASSERT_TRUE(source.announce(std::nullopt, rng, 5'000'000));
  const auto good = *source.serialize_ratchets_signed();
  auto stranger = single_in(seeded_identity(4));
  ASSERT_TRUE(stranger.enable_ratchets());
  ASSERT_TRUE(stranger.announce(std::nullopt, rng, 5'000'000));
  const auto bad = *stranger.serialize_ratchets_signed();

  // No stored blob: nothing changes.
  {
    auto d = single_in(owner);
    ASSERT_TRUE(d.enable_ratchets());
    d.latest_ratchet_ms = 77;
    const auto h = d.hash;
    s.node.register_destination(std::move(d));
    EXPECT_TRUE(s.node.destinations.at(h).ratchets.empty());
    EXPECT_EQ(s.node.destinations.at(h).latest_ratchet_ms, 77u);
  }
  // A blob that loads replaces the ratchets; the rotation time restarts at 0.
  {
    auto d = single_in(owner);
    ASSERT_TRUE(d.enable_ratchets());
    d.latest_ratchet_ms = 77;
    const auto h = d.hash;
    s.mem().store_dest_ratchet_keys(h.bytes, dadur_base::Bytes(good.data(), good.data() + good.size()));
    s.node.register_destination(std::move(d));
    ASSERT_EQ(s.node.destinations.at(h).ratchets.size(), 1u);
    EXPECT_EQ(s.node.destinations.at(h).ratchets.front().public_key, source.ratchets.front().public_key);
    EXPECT_EQ(s.node.destinations.at(h).latest_ratchet_ms, 0u);
  }
  // A blob signed by someone else: one warning, the destination stays with what it had.
  {
    LogCapture logs("dadezaver_core::node", "warn");
    auto d = single_in(owner, "app", {"other"});
    ASSERT_TRUE(d.enable_ratchets());
    d.latest_ratchet_ms = 77;
    const auto h = d.hash;
    s.mem().store_dest_ratchet_keys(h.bytes, dadur_base::Bytes(bad.data(), bad.data() + bad.size()));
    s.node.register_destination(std::move(d));
    EXPECT_TRUE(s.node.destinations.contains(h));
    EXPECT_TRUE(s.node.destinations.at(h).ratchets.empty());
    EXPECT_EQ(s.node.destinations.at(h).latest_ratchet_ms, 0u);
    EXPECT_EQ(logs.count_containing("Failed to load persisted ratchet keys for <" + h.to_string() + ">: "), 1u);
    EXPECT_EQ(logs.records().size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Local delivery and proof strategies

struct DeliveryCase {
  const char* name;
  destination::ProofStrategy strategy;
  std::size_t proof_requests;
  std::size_t proof_actions;
};

TEST(NodeCoreProcessing, DeliveryAndProofStrategies) {
  const DeliveryCase cases[] = {
      {"none", destination::ProofStrategy::ProveNone, 0, 0},
      {"app", destination::ProofStrategy::ProveApp, 1, 0},
      {"all", destination::ProofStrategy::ProveAll, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoloNode s;
    const auto id = seeded_identity(3);
    auto d = single_in(id);
    d.proof_strategy = c.strategy;
    const auto hash = d.hash;
    s.node.register_destination(std::move(d));
    traits::DeterministicRandom rng(50);
    const dadur_base::Bytes secret = {'h', 'e', 'l', 'l', 'o'};
    const auto frame = dadur_testing::mesh::data_packet(hash.bytes, dadur_testing::mesh::encrypt_for(id, secret, rng));
    auto out = s.node.handle_packet(4, frame);

    ASSERT_FALSE(out.events.empty());
    const auto* got = std::get_if<ev::PacketReceived>(&out.events.front());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->destination, hash);
    EXPECT_EQ(got->data, secret);
    EXPECT_EQ(got->interface_index, 4u);
    const auto requests = events_of<ev::PacketProofRequested>(out.events);
    ASSERT_EQ(requests.size(), c.proof_requests);
    EXPECT_EQ(out.events.size(), 1 + c.proof_requests);
    if (c.proof_requests) {
      EXPECT_EQ(requests[0]->packet_hash, packet::packet_hash(frame));
      EXPECT_EQ(requests[0]->destination_hash, hash);
    }
    const auto proofs = sends(out.actions);
    ASSERT_EQ(proofs.size(), c.proof_actions);
    if (c.proof_actions) {
      // Sent back on the receiving interface, signed by the destination's identity.
      EXPECT_EQ(proofs[0]->interface, 4u);
      auto p = packet::Packet::unpack(proofs[0]->data);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->packet_type, packet::PacketType::Proof);
      EXPECT_TRUE(id.verify_proof(p->data.as_slice(), packet::packet_hash(frame)));
    }
  }
}

TEST(NodeCoreProcessing, PlainUnregisteredAndUndecryptable) {
  SoloNode s;
  auto plain = *destination::Destination::create(std::nullopt, destination::Direction::In,
                                                 packet::DestinationType::Plain, "app", {"plain"});
  const auto plain_hash = plain.hash;
  s.node.register_destination(std::move(plain));
  const auto id = seeded_identity(3);
  auto single = single_in(id);
  const auto single_hash = single.hash;
  s.node.register_destination(std::move(single));

  const dadur_base::Bytes payload = {1, 2, 3, 4, 5, 6};
  auto out = s.node.handle_packet(
      1, dadur_testing::mesh::data_packet(plain_hash.bytes, payload, packet::DestinationType::Plain));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(std::get<ev::PacketReceived>(out.events[0]).data, payload);

  traits::DeterministicRandom rng(60);
  // Encrypted to another identity: not readable here, no event at all, and nobody proves it,
  // whatever the destination's proof strategy.
  for (auto strategy : {destination::ProofStrategy::ProveApp, destination::ProofStrategy::ProveAll}) {
    s.node.destinations.at(single_hash).proof_strategy = strategy;
    const auto wrong = dadur_testing::mesh::encrypt_for(seeded_identity(4), payload, rng);
    out = s.node.handle_packet(1, dadur_testing::mesh::data_packet(single_hash.bytes, wrong));
    EXPECT_TRUE(out.events.empty());
    EXPECT_TRUE(out.actions.empty());
  }
  // A destination nobody registered: the transport does not deliver it; no event either.
  destination::DestinationHash nobody;
  nobody.bytes.fill(0x42);
  out = s.node.handle_packet(1, dadur_testing::mesh::data_packet(nobody.bytes, payload));
  EXPECT_TRUE(out.events.empty());
}

TEST(NodeCoreProcessing, EventsKeepOrderAndMapToNodeEvents) {
  SoloNode s;
  destination::DestinationHash a, b;
  a.bytes.fill(0xA1);
  b.bytes.fill(0xB2);
  auto& q = s.node.transport.events;
  q.push_back({TransportEvent::PathFound{a.bytes, 2, 3}});
  q.push_back({TransportEvent::PathLost{b.bytes}});
  q.push_back({TransportEvent::InterfaceDown{9}});
  q.push_back({TransportEvent::ReceiptTimeout{a.bytes}});
  q.push_back({TransportEvent::PathRequest{b.bytes, 2}});  // not registered here
  auto out = s.node.process_events_and_actions();
  ASSERT_EQ(out.events.size(), 5u);
  const auto& pf = std::get<ev::PathFound>(out.events[0]);
  EXPECT_EQ(pf.destination_hash, a);
  EXPECT_EQ(pf.hops, 3);
  EXPECT_EQ(pf.interface_index, 2u);
  EXPECT_EQ(std::get<ev::PathLost>(out.events[1]).destination_hash, b);
  EXPECT_EQ(std::get<ev::InterfaceDown>(out.events[2]).interface_index, 9u);
  const auto& df = std::get<ev::DeliveryFailed>(out.events[3]);
  EXPECT_EQ(df.packet_hash, a.bytes);
  EXPECT_EQ(df.error, ev::DeliveryError::Timeout);
  EXPECT_EQ(std::get<ev::PathRequestReceived>(out.events[4]).destination_hash, b);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(s.node.transport.events.empty());
  EXPECT_TRUE(s.node.pending_events.empty());
}

TEST(NodeCoreProcessing, AnnouncesStoreIdentities) {
  SoloNode s;
  const auto remote = seeded_identity(12);
  auto d = single_in(remote, "remote", {"a"});
  const auto frame = announce_frame(d, std::nullopt, T0);
  auto out = s.node.handle_packet(1, frame);
  // The transport reports the path first, then the announce; both keep that order.
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::PathFound>(out.events[0]));
  const auto& ann = std::get<ev::AnnounceReceived>(out.events[1]);
  EXPECT_EQ(ann.announce.destination_hash, d.hash.bytes);
  EXPECT_EQ(ann.interface_index, 1u);
  const auto* stored = s.mem().get_identity(d.hash.bytes);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->hash(), remote.hash());

  // An announce whose key gives no identity is still reported; nothing is stored.
  announce::ReceivedAnnounce broken;
  broken.destination_hash.fill(0x77);
  broken.public_key.fill(0xFF);  // not a point on the signing curve
  s.node.transport.events.push_back({TransportEvent::AnnounceReceived{broken, 3}});
  out = s.node.process_events_and_actions();
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::AnnounceReceived>(out.events[0]));
  EXPECT_EQ(s.mem().get_identity(broken.destination_hash), nullptr);
}

TEST(NodeCoreProcessing, ProofCheck) {
  SoloNode s;
  const auto id = seeded_identity(3);
  auto d = single_in(id);
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  transport::Hash32 packet_hash{};
  packet_hash.fill(0x5A);
  transport::Hash16 trunc{};
  std::copy_n(packet_hash.begin(), 16, trunc.begin());
  const auto proof = *id.create_proof(packet_hash);
  const dadur_base::Bytes proof_bytes(proof.begin(), proof.end());
  storage_types::ReceiptEntry receipt;
  receipt.packet_hash = packet_hash;
  receipt.truncated_hash = trunc;
  receipt.destination_hash = hash.bytes;
  s.mem().set_receipt(trunc, receipt);

  destination::DestinationHash unknown;
  unknown.bytes.fill(0x01);
  dadur_base::Bytes forged = proof_bytes;
  forged[40] ^= 1;
  auto& q = s.node.transport.events;
  q.push_back({TransportEvent::ProofReceived{proof_bytes, trunc, unknown.bytes, packet_hash}});
  q.push_back({TransportEvent::ProofReceived{forged, trunc, hash.bytes, packet_hash}});
  q.push_back({TransportEvent::ProofReceived{proof_bytes, trunc, hash.bytes, packet_hash}});
  auto out = s.node.process_events_and_actions();
  ASSERT_EQ(out.events.size(), 3u);
  EXPECT_EQ(std::get<ev::DeliveryFailed>(out.events[0]).error, ev::DeliveryError::LinkFailed);
  EXPECT_EQ(std::get<ev::DeliveryFailed>(out.events[1]).error, ev::DeliveryError::LinkFailed);
  EXPECT_EQ(std::get<ev::PacketDeliveryConfirmed>(out.events[2]).packet_hash, trunc);
  ASSERT_NE(s.mem().get_receipt(trunc), nullptr);
  EXPECT_TRUE(s.mem().get_receipt(trunc)->delivered);
}

TEST(NodeCoreProcessing, FreshPathResponseCarriesApplicationData) {
  SoloNode s;
  const auto id = seeded_identity(3);
  auto d = single_in(id);
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  auto* mem = &s.mem();

  // Before any announce_destination: no cache, no table entry; the request caches a fresh
  // announce without application data.
  s.node.transport.events.push_back({TransportEvent::PathRequest{hash.bytes, 1}});
  auto out = s.node.process_events_and_actions();
  ASSERT_EQ(out.events.size(), 1u);
  ASSERT_NE(mem->get_announce_cache(hash.bytes), nullptr);
  auto cached = announce::ReceivedAnnounce::from_packet(*packet::Packet::unpack(*mem->get_announce_cache(hash.bytes)));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->app_data.empty());
  EXPECT_EQ(mem->get_announce(hash.bytes), nullptr);

  // After an announce with application data, a pending path response is replaced by a freshly
  // signed announce with the same data and hop count 0.
  const dadur_base::Bytes app = {'a', 't', 't', 'e', 's', 't'};
  ASSERT_TRUE(s.node.announce_destination(hash, dadur_base::ByteView(app)));
  const auto announced = *mem->get_announce_cache(hash.bytes);
  storage_types::AnnounceEntry entry;
  entry.packet = {1, 2, 3};
  entry.hops = 4;
  entry.is_path_response = true;
  mem->set_announce(hash.bytes, entry);
  s.clock.advance(3'000);
  s.node.transport.events.push_back({TransportEvent::PathRequest{hash.bytes, 1}});
  LogCapture logs("dadezaver_core::node", "debug");
  out = s.node.process_events_and_actions();
  ASSERT_EQ(out.events.size(), 1u);
  const auto* table = mem->get_announce(hash.bytes);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->hops, 0);
  EXPECT_EQ(table->packet, *mem->get_announce_cache(hash.bytes));
  EXPECT_NE(table->packet, announced);  // freshly signed, new random hash
  auto fresh = announce::ReceivedAnnounce::from_packet(*packet::Packet::unpack(table->packet));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->validate());
  EXPECT_EQ(fresh->app_data, app);
  EXPECT_EQ(logs.count_containing("Fresh path response generated for <" + hash.to_string() + ">"), 1u);

  // A registered destination that cannot announce: warning, the event all the same.
  auto out_dest = *destination::Destination::create(id, destination::Direction::Out, packet::DestinationType::Single,
                                                    "app", {"o"});
  const auto out_hash = out_dest.hash;
  s.node.register_destination(std::move(out_dest));
  s.node.transport.events.push_back({TransportEvent::PathRequest{out_hash.bytes, 1}});
  out = s.node.process_events_and_actions();
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(logs.count_containing("Failed to generate fresh path response for <" + out_hash.to_string() + ">: WrongDirection"), 1u);
  EXPECT_EQ(mem->get_announce_cache(out_hash.bytes), nullptr);
}

TEST(NodeCoreProcessing, LinkIdTranslation) {
  SoloNode s;
  link::LinkId opened, current, other;
  opened.bytes.fill(1);
  current.bytes.fill(3);
  other.bytes.fill(9);
  s.node.link_id_origins[current] = opened;
  destination::DestinationHash dh;
  s.node.pending_events.push_back(ev::LinkEstablished{current, true});
  s.node.pending_events.push_back(ev::LinkDataReceived{other, {1}});
  s.node.pending_events.push_back(ev::LinkClosed{current, link::LinkCloseReason::Timeout, true, dh});
  s.node.pending_events.push_back(ev::PathLost{dh});
  auto out = s.node.process_events_and_actions();
  ASSERT_EQ(out.events.size(), 4u);
  EXPECT_EQ(std::get<ev::LinkEstablished>(out.events[0]).link_id, opened);
  EXPECT_EQ(std::get<ev::LinkDataReceived>(out.events[1]).link_id, other);
  EXPECT_EQ(std::get<ev::LinkClosed>(out.events[2]).link_id, opened);
  EXPECT_TRUE(std::holds_alternative<ev::PathLost>(out.events[3]));
}

TEST(NodeCoreProcessing, EventPlanes) {
  link::LinkId l;
  destination::DestinationHash d;
  const std::vector<std::pair<NodeEvent, EventPlane>> table = {
      {ev::AnnounceReceived{}, EventPlane::Control},
      {ev::PathFound{}, EventPlane::Control},
      {ev::PathRequestReceived{}, EventPlane::Control},
      {ev::PathLost{}, EventPlane::Control},
      {ev::PacketReceived{}, EventPlane::Data},
      {ev::PacketDeliveryConfirmed{}, EventPlane::Data},
      {ev::DeliveryFailed{}, EventPlane::Data},
      {ev::LinkRequest{}, EventPlane::Control},
      {ev::LinkEstablished{l, true}, EventPlane::Control},
      {ev::MessageReceived{}, EventPlane::Data},
      {ev::LinkDataReceived{}, EventPlane::Data},
      {ev::LinkStale{}, EventPlane::Control},
      {ev::LinkRecovered{}, EventPlane::Control},
      {ev::ChannelRetransmit{}, EventPlane::Data},
      {ev::LinkIdentified{}, EventPlane::Control},
      {ev::LinkClosed{l, link::LinkCloseReason::Normal, false, d}, EventPlane::Control},
      {ev::PacketProofRequested{}, EventPlane::Control},
      {ev::LinkProofRequested{}, EventPlane::Control},
      {ev::LinkDeliveryConfirmed{}, EventPlane::Data},
      {ev::ResourceAdvertised{}, EventPlane::Control},
      {ev::ResourceTransferStarted{}, EventPlane::Control},
      {ev::ResourceProgress{}, EventPlane::Data},
      {ev::ResourceCompleted{}, EventPlane::Control},
      {ev::ResourceFailed{}, EventPlane::Control},
      {ev::RequestReceived{}, EventPlane::Control},
      {ev::ResponseReceived{}, EventPlane::Control},
      {ev::RequestTimedOut{}, EventPlane::Control},
      {ev::InterfaceDown{}, EventPlane::Control},
      {ev::ControlPlaneOverflow{}, EventPlane::Control},
  };
  ASSERT_EQ(table.size(), std::variant_size_v<NodeEvent>);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].first.index(), i);
    EXPECT_EQ(ev::plane(table[i].first), table[i].second);
    EXPECT_EQ(ev::is_data_plane(table[i].first), table[i].second == EventPlane::Data);
  }
}

TEST(NodeCoreProcessing, GarbageReturnsWhatWasPending) {
  SoloNode s;
  LogCapture logs("dadezaver_core::node", "trace");
  s.node.transport.send_on_all_interfaces(dadur_base::Bytes{0x01, 0x02, 0x03});
  destination::DestinationHash d;
  s.node.pending_events.push_back(ev::PathLost{d});
  auto out = s.node.handle_packet(2, dadur_base::Bytes(10, 0x00));
  EXPECT_EQ(out.actions.size(), 1u);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::PathLost>(out.events[0]));
  EXPECT_EQ(logs.count_containing("Failed to process incoming packet on "), 1u);
}

// ---------------------------------------------------------------------------------------------
// Deadline

link::Link outgoing_link(std::uint8_t fill, traits::RandomSource& rng) {
  link::Hash16 dest{};
  dest.fill(fill);
  auto l = *link::Link::new_outgoing(dest, rng);
  (void)l.build_link_request_packet(std::nullopt);
  return l;
}

TEST(NodeCoreDeadline, Candidates) {
  constexpr std::uint64_t T = 2'000'000;
  traits::DeterministicRandom rng(70);
  struct Case {
    const char* name;
    std::function<void(NodeCore&)> setup;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"request three hops away", [&](NodeCore& n) {
         auto l = outgoing_link(1, rng);
         l.hops = 3;
         l.first_hop_latency_ms = 0;
         l.phase = link::LinkPhase::pending_outgoing(T);
         n.links.emplace(l.link_id, std::move(l));
       }, T + 24'000},
      {"accepted link one hop away", [&](NodeCore& n) {
         auto pair = establish_links();
         auto l = std::move(pair.responder);
         l.hops = 1;
         l.state = link::LinkState::Handshake;
         l.phase = link::LinkPhase::pending_incoming(T);
         n.links.emplace(l.link_id, std::move(l));
       }, T + 60'000},
      {"keepalive before staleness", [&](NodeCore& n) {
         auto pair = establish_links();
         auto l = std::move(pair.initiator);
         l.phase = link::LinkPhase::established();
         l.rtt_confirmed = true;
         l.established_at_s = 100;
         l.keepalive_s = 360;
         l.stale_time_s = 720;
         l.last_inbound_s = 100;
         l.last_keepalive_s = 0;
         n.links.emplace(l.link_id, std::move(l));
       }, 460'000},
      {"responder: staleness only", [&](NodeCore& n) {
         auto pair = establish_links();
         auto l = std::move(pair.responder);
         l.phase = link::LinkPhase::established();
         l.last_inbound_s = 100;
         l.stale_time_s = 720;
         n.links.emplace(l.link_id, std::move(l));
       }, 820'000},
      {"stale link: soon", [&](NodeCore& n) {
         auto pair = establish_links();
         auto l = std::move(pair.responder);
         l.phase = link::LinkPhase::established();
         l.state = link::LinkState::Stale;
         n.links.emplace(l.link_id, std::move(l));
       }, T + 1'000},
      {"channel: soon", [&](NodeCore& n) {
         auto pair = establish_links();
         auto l = std::move(pair.responder);
         l.phase = link::LinkPhase::established();
         l.last_inbound_s = T / 1000;
         (void)l.ensure_channel(100);
         n.links.emplace(l.link_id, std::move(l));
       }, T + 1'000},
      {"unconfirmed RTT packet", [&](NodeCore& n) {
         auto pair = establish_links();
         auto l = std::move(pair.initiator);
         l.phase = link::LinkPhase::established();
         l.established_at_s = T / 1000;
         l.rtt_confirmed = false;
         l.rtt_attempts = 5;
         l.rtt_sent_at_ms = T;
         l.rtt_us.reset();
         n.links.emplace(l.link_id, std::move(l));
       }, T + 10'000},
      {"RTT packet sent six times: no candidate", [&](NodeCore& n) {
         auto pair = establish_links();
         auto l = std::move(pair.initiator);
         l.phase = link::LinkPhase::established();
         l.established_at_s = T / 1000;
         l.rtt_attempts = 6;
         l.rtt_sent_at_ms = T;
         n.links.emplace(l.link_id, std::move(l));
       }, (T / 1000 + 360) * 1000},
      {"pending request", [&](NodeCore& n) {
         node::request::PendingRequest r;
         r.request_id.fill(4);
         r.sent_at_ms = 5'000;
         r.timeout_ms = 10'000;
         n.pending_requests.emplace(r.request_id, r);
       }, 15'000},
      {"saturation loses", [&](NodeCore& n) {
         auto l = outgoing_link(2, rng);
         l.phase = link::LinkPhase::pending_outgoing(std::numeric_limits<std::uint64_t>::max() - 10);
         n.links.emplace(l.link_id, std::move(l));
         n.next_management_announce_ms = T + 5;
       }, T + 5},
      {"saturated alone", [&](NodeCore& n) {
         auto l = outgoing_link(3, rng);
         l.phase = link::LinkPhase::pending_outgoing(std::numeric_limits<std::uint64_t>::max() - 10);
         n.links.emplace(l.link_id, std::move(l));
       }, std::numeric_limits<std::uint64_t>::max()},
      {"keepalive time overflowing seconds", [&](NodeCore& n) {
         auto pair = establish_links();
         auto l = std::move(pair.initiator);
         l.phase = link::LinkPhase::established();
         l.rtt_confirmed = true;
         l.established_at_s = std::numeric_limits<std::uint64_t>::max() / 100;
         n.links.emplace(l.link_id, std::move(l));
       }, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoloNode s(NodeCoreBuilder{}, T);
    c.setup(s.node);
    EXPECT_EQ(s.node.next_deadline(), c.expected);
    // Every output carries the same value.
    EXPECT_EQ(s.node.process_events_and_actions().next_deadline_ms, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Interfaces

TEST(NodeCoreInterfaces, DownForgetsWhatTheInterfaceTaught) {
  SoloNode s;
  LogCapture logs("dadezaver_core::node", "debug");
  s.node.set_interface_name(1, "first");
  s.node.set_interface_name(1, "eth0");
  s.node.set_interface_hw_mtu(1, 1064);
  EXPECT_EQ(s.node.transport.interface_names.at(1), "eth0");

  // Nothing learned: exactly one event, no actions.
  auto out = s.node.handle_interface_down(5);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(std::get<ev::InterfaceDown>(out.events[0]).interface_index, 5u);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_EQ(logs.count_containing("Interface iface:5 went down, removed 0 paths"), 1u);

  // Three paths on interface 1, one on interface 2.
  std::vector<transport::Hash16> on_one;
  for (std::uint8_t i : {0x30, 0x10, 0x20}) {
    transport::Hash16 h{};
    h.fill(i);
    storage_types::PathEntry p;
    p.interface = 1;
    p.expires_at = 10'000'000;
    p.hops = 1;
    s.mem().set_path(h, p);
    on_one.push_back(h);
  }
  transport::Hash16 keep{};
  keep.fill(0x99);
  storage_types::PathEntry p2;
  p2.interface = 2;
  p2.expires_at = 10'000'000;
  s.mem().set_path(keep, p2);
  storage_types::ReverseEntry rev{0, 1, 2};
  transport::Hash16 rk{};
  rk.fill(0x44);
  s.mem().set_reverse(rk, rev);
  s.node.transport.local_client_interfaces.insert(1);
  s.node.transport.interface_announce_caps[1] = {};
  s.node.transport.incoming_announce_times[1] = {1, 2};
  s.node.transport.interface_ready_at[1] = 7;
  // An action queued earlier stays in the transport.
  s.node.transport.send_on_all_interfaces(dadur_base::Bytes{9, 9, 9});

  const auto expected_order = s.mem().remove_paths_for_interface(1);  // the storage's order
  for (const auto& h : on_one) {
    storage_types::PathEntry p;
    p.interface = 1;
    p.expires_at = 10'000'000;
    s.mem().set_path(h, p);
  }
  out = s.node.handle_interface_down(1);
  ASSERT_EQ(out.events.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::get<ev::PathLost>(out.events[i]).destination_hash.bytes, expected_order[i]);
  EXPECT_EQ(std::get<ev::InterfaceDown>(out.events[3]).interface_index, 1u);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_EQ(s.node.transport.actions.size(), 1u);
  EXPECT_EQ(logs.count_containing("Interface eth0 went down, removed 3 paths"), 1u);
  EXPECT_NE(s.mem().get_path(keep), nullptr);
  EXPECT_EQ(s.mem().get_reverse(rk), nullptr);
  EXPECT_FALSE(s.node.transport.interface_names.contains(1));
  EXPECT_FALSE(s.node.transport.interface_hw_mtus.contains(1));
  EXPECT_FALSE(s.node.transport.local_client_interfaces.contains(1));
  EXPECT_FALSE(s.node.transport.interface_announce_caps.contains(1));
  EXPECT_FALSE(s.node.transport.incoming_announce_times.contains(1));
  EXPECT_TRUE(s.node.transport.interface_ready_at.contains(1));  // kept

  // The name is gone: a second report names the number.
  (void)s.node.handle_interface_down(1);
  EXPECT_EQ(logs.count_containing("Interface iface:1 went down, removed 0 paths"), 1u);
}

TEST(NodeCoreInterfaces, UpReannounces) {
  SoloNode s;
  LogCapture logs("dadezaver_core::node", "debug");
  auto out = s.node.handle_interface_up();
  EXPECT_TRUE(out.actions.empty());

  const auto id = seeded_identity(3);
  auto d = single_in(id);
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  auto out_dest = *destination::Destination::create(id, destination::Direction::Out, packet::DestinationType::Single,
                                                    "app", {"o"});
  const auto out_hash = out_dest.hash;
  s.node.register_destination(std::move(out_dest));
  // A local client announced one destination that is also registered here and one that is not.
  const auto client_id = seeded_identity(5);
  auto client_dest = single_in(client_id, "client", {"x"});
  const auto client_frame = announce_frame(client_dest, std::nullopt, T0);
  s.mem().set_local_client_known_dest(hash.bytes, T0);
  s.mem().set_local_client_known_dest(client_dest.hash.bytes, T0);
  s.mem().set_announce_cache(client_dest.hash.bytes, client_frame);
  transport::Hash16 uncached{};
  uncached.fill(0x66);
  s.mem().set_local_client_known_dest(uncached, T0);

  const dadur_base::Bytes app = {'h', 'i'};
  ASSERT_TRUE(s.node.announce_destination(hash, dadur_base::ByteView(app)));
  const auto before = *s.mem().get_announce_cache(hash.bytes);
  s.clock.advance(1'000);
  out = s.node.handle_interface_up();
  const auto sent = broadcasts(out.actions);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], *s.mem().get_announce_cache(hash.bytes));
  EXPECT_NE(sent[0], before);
  auto re = announce::ReceivedAnnounce::from_packet(*packet::Packet::unpack(sent[0]));
  ASSERT_TRUE(re);
  EXPECT_EQ(re->app_data, app);  // the application data of the last announce_destination
  EXPECT_EQ(sent[1], client_frame);
  EXPECT_EQ(logs.count_containing("Failed to re-announce <" + out_hash.to_string() + "> on new interface: WrongDirection"), 1u);
  EXPECT_EQ(logs.count_containing("Re-announcing cached local-client dest <" + client_dest.hash.to_string() +
                       "> on interface recovery"),
            1u);

  // The filter keeps a destination out of the node's own announces.
  s.node.destination_filter = [hash](const DestinationHash& h) { return h == hash; };
  out = s.node.handle_interface_up();
  EXPECT_EQ(broadcasts(out.actions).size(), 1u);  // the local client's only
}

// ---------------------------------------------------------------------------------------------
// Outbound operations

TEST(NodeCoreOutbound, AnnounceDestinationErrors) {
  SoloNode s;
  const auto id = seeded_identity(3);
  destination::DestinationHash nobody;
  nobody.bytes.fill(3);
  auto r = s.node.announce_destination(nobody, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), announce::AnnounceError::DestinationNotFound);
  EXPECT_TRUE(s.node.transport.actions.empty());

  auto out_dest = *destination::Destination::create(id, destination::Direction::Out, packet::DestinationType::Single,
                                                    "app", {"o"});
  const auto out_hash = out_dest.hash;
  s.node.register_destination(std::move(out_dest));
  EXPECT_EQ(s.node.announce_destination(out_hash, std::nullopt).error(), announce::AnnounceError::WrongDirection);
  auto plain = *destination::Destination::create(std::nullopt, destination::Direction::In,
                                                 packet::DestinationType::Plain, "app", {"p"});
  const auto plain_hash = plain.hash;
  s.node.register_destination(std::move(plain));
  EXPECT_EQ(s.node.announce_destination(plain_hash, std::nullopt).error(),
            announce::AnnounceError::OnlySingleCanAnnounce);

  auto d = single_in(id);
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  const dadur_base::Bytes small = {1, 2, 3};
  auto ok = s.node.announce_destination(hash, dadur_base::ByteView(small));
  ASSERT_TRUE(ok);
  const auto cached = *s.mem().get_announce_cache(hash.bytes);
  ASSERT_EQ(broadcasts(ok->actions), std::vector<dadur_base::Bytes>{cached});
  // Our own announce coming back is dropped as a duplicate.
  EXPECT_TRUE(s.mem().has_packet_hash(packet::packet_hash(cached)));

  // Too large for the 500-byte buffer: refused, the cache keeps the earlier announce and the
  // application data of the earlier announce stays in use.
  const dadur_base::Bytes big(400, 0x61);
  auto too_big = s.node.announce_destination(hash, dadur_base::ByteView(big));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), announce::AnnounceError::PacketTooLarge);
  EXPECT_EQ(*s.mem().get_announce_cache(hash.bytes), cached);
  EXPECT_TRUE(s.node.transport.actions.empty());
  EXPECT_EQ(s.node.announce_app_data.at(hash), small);
}

// Counts what the node persists of ratchets.
struct CountingStorage : MemoryStorage {
  std::shared_ptr<int> ratchet_blobs = std::make_shared<int>(0);
  std::shared_ptr<int> known_ratchets = std::make_shared<int>(0);
  void store_dest_ratchet_keys(const transport::Hash16& d, dadur_base::Bytes b) {
    ++*ratchet_blobs;
    MemoryStorage::store_dest_ratchet_keys(d, std::move(b));
  }
  void remember_known_ratchet(const transport::Hash16& d, const std::array<std::uint8_t, 32>& r, std::uint64_t now) {
    ++*known_ratchets;
    MemoryStorage::remember_known_ratchet(d, r, now);
  }
};

TEST(NodeCoreOutbound, RatchetRotationIsPersistedOnce) {
  traits::ManualClock clock(10'000'000);
  CountingStorage storage;
  auto blobs = storage.ratchet_blobs;
  auto known = storage.known_ratchets;
  NodeCore node = NodeCoreBuilder{}.build(traits::DeterministicRandom(1), clock, std::move(storage));
  auto* mem = node.storage().as<CountingStorage>();
  ASSERT_NE(mem, nullptr);
  const auto id = seeded_identity(3);
  auto d = single_in(id);
  ASSERT_TRUE(d.enable_ratchets());
  const auto hash = d.hash;
  node.register_destination(std::move(d));

  ASSERT_TRUE(node.announce_destination(hash, std::nullopt));
  const auto& dest = node.destinations.at(hash);
  ASSERT_EQ(dest.ratchets.size(), 1u);
  EXPECT_FALSE(dest.ratchets_dirty);
  EXPECT_EQ(*blobs, 1);
  EXPECT_EQ(mem->get_known_ratchet(hash.bytes)->ratchet, dest.ratchets.front().public_key);
  // The stored blob loads back into a destination of the same identity.
  auto check = single_in(id);
  ASSERT_TRUE(check.load_ratchets_signed(*mem->load_dest_ratchet_keys(hash.bytes)));
  EXPECT_EQ(check.ratchets.front().public_key, dest.ratchets.front().public_key);

  // No rotation due: the key is recorded again, the blob is not rewritten.
  clock.advance(60'000);
  ASSERT_TRUE(node.announce_destination(hash, std::nullopt));
  EXPECT_EQ(*blobs, 1);
  EXPECT_EQ(*known, 2);
  EXPECT_EQ(node.destinations.at(hash).ratchets.size(), 1u);
  // A rotation after the interval: one more blob, two ratchets.
  clock.advance(destination::DEFAULT_RATCHET_INTERVAL_MS);
  ASSERT_TRUE(node.announce_destination(hash, std::nullopt));
  EXPECT_EQ(*blobs, 2);
  EXPECT_EQ(node.destinations.at(hash).ratchets.size(), 2u);
}

TEST(NodeCoreOutbound, RequestPath) {
  for (bool transport_mode : {false, true}) {
    SCOPED_TRACE(transport_mode);
    NodeCoreBuilder builder;
    builder.transport_config.enable_transport = transport_mode;
    SoloNode s(std::move(builder));
    destination::DestinationHash target;
    target.bytes.fill(0xC4);
    auto first = s.node.request_path(target);
    auto frames = broadcasts(first.actions);
    ASSERT_EQ(frames.size(), 1u);
    auto p = packet::Packet::unpack(frames[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->destination_hash, s.node.transport.path_request_hash);
    const auto payload = p->data.as_slice();
    ASSERT_EQ(payload.size(), transport_mode ? 48u : 32u);
    EXPECT_TRUE(std::equal(target.bytes.begin(), target.bytes.end(), payload.begin()));
    if (transport_mode) {
      EXPECT_TRUE(std::equal(s.node.transport.transport_id().begin(), s.node.transport.transport_id().end(),
                             payload.begin() + 16));
    }
    const dadur_base::Bytes tag1(payload.end() - 16, payload.end());

    s.clock.advance(19'999);
    EXPECT_TRUE(broadcasts(s.node.request_path(target).actions).empty());
    s.clock.advance(1);
    auto again = broadcasts(s.node.request_path(target).actions);
    ASSERT_EQ(again.size(), 1u);
    const auto p2 = packet::Packet::unpack(again[0]);
    const auto payload2 = p2->data.as_slice();
    EXPECT_NE(dadur_base::Bytes(payload2.end() - 16, payload2.end()), tag1);
  }
}

}  // namespace
