// Bad input through the whole engine (meant to run under ASan and UBSan as well): every
// truncation of valid announce, data, link-request and data-proof frames, every invalid context
// byte, random frames and a 1 MiB frame. None crashes or raises an event, what was pending before
// the frame comes out with it, and the valid frame afterwards is handled as usual.
#include <gtest/gtest.h>

#include <random>

#include "dadezaver-core/src/link/channel/channel.hpp"
#include "dadezaver-core/tests/link_fixture.hpp"
#include "dadezaver-core/tests/node_fixture.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::testutil;
using destination::DestinationHash;
namespace ev = node::event;

struct NodeBadInput : ::testing::Test {
  SoloNode s{NodeCoreBuilder{}, 1'000'000};
  DestinationHash marker;
  dadur_base::Bytes marker_frame = {0xAB, 0xCD};

  NodeBadInput() { marker.bytes.fill(0xE7); }

  // Hands one frame in with an event and an action pending; checks that they, and nothing
  // else, come out.
  void expect_nothing_from(const dadur_base::Bytes& frame, const std::string& what) {
    SCOPED_TRACE(what);
    s.node.pending_events.push_back(ev::PathLost{marker});
    ASSERT_TRUE(s.node.transport.send_on_interface(99, marker_frame));
    auto out = s.node.handle_packet(1, frame);
    ASSERT_EQ(out.events.size(), 1u);
    const auto* lost = std::get_if<ev::PathLost>(&out.events[0]);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->destination_hash, marker);
    ASSERT_EQ(out.actions.size(), 1u);
    const auto* send = std::get_if<Action::SendPacket>(&out.actions[0].value);
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->interface, 99u);
    EXPECT_TRUE(s.node.transport.events.empty());
    EXPECT_TRUE(s.node.pending_events.empty());
  }

  // Every truncation (and every invalid context byte) of `frame`; truncations of `keep_from`
  // bytes or more are left out (they are valid frames of their own).
  void mangle(const dadur_base::Bytes& frame, const std::string& name, std::size_t keep_from = SIZE_MAX) {
    for (std::size_t n = 0; n < frame.size() && n < keep_from; ++n)
      expect_nothing_from(dadur_base::Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n)),
                          name + " cut to " + std::to_string(n));
    for (int c = 15; c <= 249; ++c) {
      dadur_base::Bytes bad = frame;
      bad[(bad[0] & 0x40) ? 34 : 18] = static_cast<std::uint8_t>(c);
      expect_nothing_from(bad, name + " with context " + std::to_string(c));
    }
  }
};

TEST_F(NodeBadInput, AnnounceFrames) {
  auto remote = single_in(seeded_identity(12), "remote", {"a"});
  traits::DeterministicRandom rng(2);
  const dadur_base::Bytes app(40, 0x5C);
  const auto frame = *remote.announce(dadur_base::ByteView(app), rng, 1'000'000)->to_bytes();
  mangle(frame, "announce");
  auto out = s.node.handle_packet(1, frame);
  ASSERT_EQ(events_of<ev::AnnounceReceived>(out.events).size(), 1u);
  EXPECT_EQ(events_of<ev::AnnounceReceived>(out.events)[0]->announce.app_data, app);
  EXPECT_EQ(events_of<ev::PathFound>(out.events).size(), 1u);
}

TEST_F(NodeBadInput, DataFrames) {
  const auto id = seeded_identity(3);
  auto d = single_in(id);
  d.proof_strategy = destination::ProofStrategy::ProveAll;
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  traits::DeterministicRandom rng(4);
  const dadur_base::Bytes secret(100, 0x33);
  const auto frame = dadur_testing::mesh::data_packet(hash.bytes, dadur_testing::mesh::encrypt_for(id, secret, rng));
  mangle(frame, "data");
  // Bytes changed inside the token: the tag no longer matches.
  for (std::size_t i = 19; i < frame.size(); i += 7) {
    dadur_base::Bytes bad = frame;
    bad[i] ^= 0x01;
    expect_nothing_from(bad, "data with byte " + std::to_string(i) + " flipped");
  }
  auto out = s.node.handle_packet(1, frame);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(std::get<ev::PacketReceived>(out.events[0]).data, secret);
  EXPECT_EQ(sends(out.actions).size(), 1u);  // its proof
}

TEST_F(NodeBadInput, LinkRequestFrames) {
  const auto id = seeded_identity(3);
  auto d = single_in(id);
  d.set_accepts_links(true);
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  traits::DeterministicRandom rng(5);
  auto initiator = *link::Link::new_outgoing(hash.bytes, rng);
  const auto frame = initiator.build_link_request_packet(std::nullopt);
  // A request cut after its two keys is a request of its own, without MTU signalling.
  mangle(frame, "link request", 19 + 64);
  auto out = s.node.handle_packet(1, frame);
  const auto requests = events_of<ev::LinkRequest>(out.events);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]->link_id, initiator.link_id);
  EXPECT_EQ(requests[0]->destination_hash, hash);
}

TEST_F(NodeBadInput, DataProofFrames) {
  auto pair = establish_links();
  const link::LinkId id = pair.initiator.link_id;
  {
    link::Link l = std::move(pair.initiator);
    l.attached_interface = 1;
    l.phase = link::LinkPhase::established();
    l.rtt_confirmed = true;
    s.node.transport.local_destinations.insert(id.bytes);
    s.node.links.emplace(id, std::move(l));
  }
  // A channel message sent on the link, with its receipt; the peer proves the packet.
  auto& l = s.node.links.at(id);
  traits::DeterministicRandom rng(6);
  auto envelope = l.ensure_channel(l.rtt_ms()).send(1, dadur_base::Bytes{1, 2, 3}, 1'000'000, 431);
  ASSERT_TRUE(envelope);
  auto packet = l.build_data_packet_with_context(*envelope, static_cast<std::uint8_t>(packet::PacketContext::Channel), rng);
  ASSERT_TRUE(packet);
  s.node.receipts.register_receipt(*packet, id, 0, 1'000'000);
  const auto hash = packet::packet_hash(*packet);
  ASSERT_TRUE(pair.dest_identity.signing_key());
  const auto frame = *pair.responder.build_data_proof_packet_with_signing_key(hash, *pair.dest_identity.signing_key());
  ASSERT_EQ(frame.size(), 115u);
  mangle(frame, "data proof");
  auto out = s.node.handle_packet(1, frame);
  const auto confirmed = events_of<ev::LinkDeliveryConfirmed>(out.events);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0]->link_id, id);
  EXPECT_EQ(confirmed[0]->packet_hash, hash);
  EXPECT_TRUE(s.node.links.contains(id));
}

TEST_F(NodeBadInput, RandomAndHugeFrames) {
  std::mt19937_64 gen(20261217);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 600);
  for (int i = 0; i < 3000; ++i) {
    dadur_base::Bytes frame(length(gen));
    for (auto& b : frame) b = static_cast<std::uint8_t>(byte(gen));
    // Keep the access-code flag clear half of the time so the frames get past that check.
    if (!frame.empty() && (i & 1)) frame[0] &= 0x7F;
    expect_nothing_from(frame, "random frame " + std::to_string(i));
  }
  dadur_base::Bytes huge(1 << 20);
  for (auto& b : huge) b = static_cast<std::uint8_t>(byte(gen));
  expect_nothing_from(huge, "1 MiB of random bytes");
  // A well-formed header in front of a 1 MiB payload, for a registered destination.
  const auto id = seeded_identity(3);
  auto d = single_in(id);
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  dadur_base::Bytes framed(19 + (1 << 20), 0x11);
  framed[0] = 0x00;  // header type 1, single, data
  framed[1] = 0x00;
  std::copy(hash.bytes.begin(), hash.bytes.end(), framed.begin() + 2);
  framed[18] = 0x00;
  expect_nothing_from(framed, "1 MiB data packet");
}

}  // namespace
