// Traffic on established links between node engines: requests and responses, plain data with
// its proofs, identification, keepalives and the channel with its delivery receipts. What the
// engine has no sender for (responses, plain data, LINKIDENTIFY, channel messages) is built
// here with the peer's own link object.
#include <gtest/gtest.h>

#include "dadezaver-core/src/node/link_management/link_management.hpp"
#include "dadezaver-core/src/resource/msgpack.hpp"
#include "dadezaver-core/tests/link_mesh.hpp"

namespace dadezaver_core::testutil {
namespace {

using namespace node::event;
using node::request::RequestError;
using node::request::RequestPolicy;
using packet::PacketContext;

constexpr InterfaceId IA = 1, IB = 7;

struct Pair {
  LinkMesh m;
  int a = 0, b = 0;
  LinkMesh::Served served;
  link::LinkId id;
  std::vector<dadur_base::Bytes> from_a, from_b;

  explicit Pair(destination::ProofStrategy strategy = destination::ProofStrategy::ProveNone) {
    a = m.add_node();
    b = m.add_node();
    m.wire(a, IA, b, IB);
    served = m.serve(b, "linktest", strategy);
    id = m.open_link(a, b, served);
    m.hook = [this](int from, int, dadur_base::Bytes& f) {
      (from == a ? from_a : from_b).push_back(f);
      return true;
    };
    m.clear_events();
  }
  // A packet on the link built by node n's side of it.
  dadur_base::Bytes packet_from(int n, dadur_base::ByteView plain, PacketContext ctx) {
    auto rng = system_random();
    auto p = m[n].link(id)->build_data_packet_with_context(plain, static_cast<std::uint8_t>(ctx), rng);
    EXPECT_TRUE(p.has_value());
    return p ? *p : dadur_base::Bytes{};
  }
  void deliver_to(int n, dadur_base::ByteView frame) { m.inject(n, n == a ? IA : IB, frame); }
};

dadur_base::Bytes response_plain(const std::array<std::uint8_t, 16>& request_id, dadur_base::ByteView value) {
  dadur_base::Bytes out;
  resource::msgpack::write_fixarray_header(out, 2);
  resource::msgpack::write_bin(out, request_id);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(LinkTraffic, RequestReachesHandlerAndResponseCompletesIt) {
  Pair p;
  p.m[p.b].register_request_handler("/echo", RequestPolicy::allow_all(), p.served.hash);
  const dadur_base::Bytes data{0xc4, 0x02, 0x01, 0x02};
  auto sent = p.m[p.a].send_request(p.id, "/echo", data, std::nullopt);
  ASSERT_TRUE(sent);
  p.m.take(p.a, std::move(sent->output));
  auto got = p.m.last<RequestReceived>(p.b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request_id, sent->request_id);
  EXPECT_EQ(got->path, "/echo");
  EXPECT_EQ(got->data, data);
  EXPECT_NEAR(got->requested_at, static_cast<double>(p.m.clock.now_ms()) / 1000.0, 1e-9);
  const auto& pending = p.m[p.a].pending_requests.at(sent->request_id);
  EXPECT_EQ(pending.timeout_ms, 500u * 6 + 11'250);

  const dadur_base::Bytes nil{0xc0};
  p.deliver_to(p.a, p.packet_from(p.b, response_plain(sent->request_id, nil), PacketContext::Response));
  auto resp = p.m.last<ResponseReceived>(p.a);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->request_id, sent->request_id);
  EXPECT_EQ(resp->response_data, nil);
  EXPECT_TRUE(p.m[p.a].pending_requests.empty());
  // A second response finds nothing.
  p.deliver_to(p.a, p.packet_from(p.b, response_plain(sent->request_id, nil), PacketContext::Response));
  EXPECT_EQ(p.m.all<ResponseReceived>(p.a).size(), 1u);
}

// A response on another link than its request's does not complete it.
TEST(LinkTraffic, ResponseOnAnotherLinkLeavesTheRequestPending) {
  Pair p;
  auto other = p.m.open_link(p.a, p.b, p.served);
  ASSERT_NE(other, p.id);
  auto sent = p.m[p.a].send_request(p.id, "/x", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent);
  p.m.take(p.a, std::move(sent->output));
  auto rng = system_random();
  const dadur_base::Bytes one{0x01};
  auto forged = p.m[p.b].link(other)->build_data_packet_with_context(response_plain(sent->request_id, one),
                                                                      static_cast<std::uint8_t>(PacketContext::Response), rng);
  p.deliver_to(p.a, *forged);
  EXPECT_TRUE(p.m.all<ResponseReceived>(p.a).empty());
  EXPECT_TRUE(p.m[p.a].pending_requests.contains(sent->request_id));
}

TEST(LinkTraffic, SendRequestRefusals) {
  Pair p;
  EXPECT_EQ(p.m[p.a].send_request(link::LinkId{}, "/x", std::nullopt, std::nullopt).error(), RequestError::LinkNotFound);
  // 28 bytes of header + a bin16 of n bytes (3 + n): 431 fits the MTU-500 MDU, 432 does not.
  dadur_base::Bytes fits(3 + 400, 0), too_big(3 + 401, 0);
  fits[0] = too_big[0] = 0xc5;
  fits[1] = too_big[1] = 0x01;
  fits[2] = 0x90;
  too_big[2] = 0x91;
  EXPECT_TRUE(p.m[p.a].send_request(p.id, "/x", fits, std::nullopt));
  EXPECT_EQ(p.m[p.a].send_request(p.id, "/x", too_big, std::nullopt).error(), RequestError::PayloadTooLarge);
  const auto before = p.m[p.a].pending_requests.size();
  // A link whose MTU leaves no data unit refuses every request; nothing is stored.
  p.m[p.a].links.at(p.id).mtu = 83;
  EXPECT_EQ(p.m[p.a].send_request(p.id, "/x", std::nullopt, std::nullopt).error(), RequestError::PayloadTooLarge);
  EXPECT_EQ(p.m[p.a].pending_requests.size(), before);
  p.m[p.a].links.at(p.id).mtu = 500;
  p.m[p.a].links.at(p.id).state = link::LinkState::Stale;
  EXPECT_EQ(p.m[p.a].send_request(p.id, "/x", std::nullopt, std::nullopt).error(), RequestError::LinkNotActive);
}

TEST(LinkTraffic, RequestTimesOutAndLinkCloseDropsPending) {
  Pair p;
  p.m.hook = [](int, int, dadur_base::Bytes&) { return false; };
  auto sent = p.m[p.a].send_request(p.id, "/slow", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent);
  p.m.take(p.a, std::move(sent->output));
  auto again = p.m[p.a].send_request(p.id, "/slow", std::nullopt, 60'000);
  ASSERT_TRUE(again);
  p.m.take(p.a, std::move(again->output));
  p.m.advance(14'250);
  EXPECT_TRUE(p.m.all<RequestTimedOut>(p.a).empty());
  p.m.advance(1);
  auto to = p.m.last<RequestTimedOut>(p.a);
  ASSERT_TRUE(to);
  EXPECT_EQ(to->request_id, sent->request_id);
  EXPECT_EQ(to->link_id, p.id);

  EXPECT_EQ(p.m.all<RequestTimedOut>(p.a).size(), 1u);
  EXPECT_TRUE(p.m[p.a].pending_requests.contains(again->request_id));
  p.m.take(p.a, p.m[p.a].close_link(p.id));
  EXPECT_TRUE(p.m[p.a].pending_requests.empty());
}

TEST(LinkTraffic, RequestPoliciesAndIdentification) {
  Pair p;
  auto& nb = p.m[p.b];
  nb.register_request_handler("/none", RequestPolicy::allow_none(), p.served.hash);
  auto other = p.m.serve(p.b, "other");
  nb.register_request_handler("/elsewhere", RequestPolicy::allow_all(), other.hash);
  auto who = fresh_identity();
  nb.register_request_handler("/listed", RequestPolicy::allow_list({who.hash()}), p.served.hash);
  auto ask = [&](const char* path) {
    auto s = p.m[p.a].send_request(p.id, path, std::nullopt, std::nullopt);
    EXPECT_TRUE(s);
    p.m.take(p.a, std::move(s->output));
    return p.m.all<RequestReceived>(p.b).size();
  };
  EXPECT_EQ(ask("/none"), 0u);
  EXPECT_EQ(ask("/elsewhere"), 0u);
  EXPECT_EQ(ask("/unknown"), 0u);
  EXPECT_EQ(ask("/listed"), 0u);  // not identified yet

  auto identify = [&](const identity::Identity& id, const link::LinkId& signed_id) {
    dadur_base::Bytes plain;
    auto pub = id.public_key_bytes();
    plain.insert(plain.end(), pub.begin(), pub.end());
    dadur_base::Bytes msg(signed_id.bytes.begin(), signed_id.bytes.end());
    msg.insert(msg.end(), pub.begin(), pub.end());
    auto sig = *id.sign(msg);
    plain.insert(plain.end(), sig.begin(), sig.end());
    return plain;
  };
  link::LinkId wrong = p.id;
  wrong.bytes[0] ^= 1;
  p.deliver_to(p.b, p.packet_from(p.a, identify(who, wrong), PacketContext::LinkIdentify));
  EXPECT_TRUE(p.m.all<LinkIdentified>(p.b).empty());
  auto plain = identify(who, p.id);
  plain.push_back(0);  // 129 bytes
  p.deliver_to(p.b, p.packet_from(p.a, plain, PacketContext::LinkIdentify));
  EXPECT_TRUE(p.m.all<LinkIdentified>(p.b).empty());
  // The initiator never takes an identification.
  p.deliver_to(p.a, p.packet_from(p.b, identify(who, p.id), PacketContext::LinkIdentify));
  EXPECT_TRUE(p.m.all<LinkIdentified>(p.a).empty());

  p.deliver_to(p.b, p.packet_from(p.a, identify(who, p.id), PacketContext::LinkIdentify));
  auto ident = p.m.last<LinkIdentified>(p.b);
  ASSERT_TRUE(ident);
  EXPECT_EQ(ident->identity_hash, who.hash());
  EXPECT_EQ(ask("/listed"), 1u);
}

// The engine's own identification: the initiator proves its node identity on the link; the
// responder queues LinkIdentified with that identity's hash and serves AllowList requests.
// Neither the responder nor an unknown link identifies.
TEST(LinkTraffic, InitiatorIdentifiesItselfWithItsNodeIdentity) {
  Pair p;
  auto& na = p.m[p.a];
  auto& nb = p.m[p.b];
  nb.register_request_handler("/listed", RequestPolicy::allow_list({na.node_identity().hash()}), p.served.hash);

  auto from_responder = nb.identify_link(p.id);
  ASSERT_FALSE(from_responder);
  EXPECT_EQ(from_responder.error().kind, link::LinkError::Kind::InvalidState);
  link::LinkId unknown = p.id;
  unknown.bytes[0] ^= 1;
  auto missing = na.identify_link(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, link::LinkError::Kind::NotFound);
  EXPECT_TRUE(p.m.all<LinkIdentified>(p.b).empty());

  auto sent = na.identify_link(p.id);
  ASSERT_TRUE(sent);
  p.m.take(p.a, std::move(*sent));
  auto ident = p.m.last<LinkIdentified>(p.b);
  ASSERT_TRUE(ident);
  EXPECT_EQ(ident->identity_hash, na.node_identity().hash());
  EXPECT_EQ(ident->link_id, p.id);
  auto asked = na.send_request(p.id, "/listed", std::nullopt, std::nullopt);
  ASSERT_TRUE(asked);
  p.m.take(p.a, std::move(asked->output));
  EXPECT_EQ(p.m.all<RequestReceived>(p.b).size(), 1u);
}

TEST(LinkTraffic, PlainDataByProofStrategy) {
  for (auto strategy : {destination::ProofStrategy::ProveNone, destination::ProofStrategy::ProveApp,
                        destination::ProofStrategy::ProveAll}) {
    Pair p(strategy);
    const dadur_base::Bytes hello{'h', 'i'};
    const auto frame = p.packet_from(p.a, hello, PacketContext::None);
    p.from_b.clear();
    p.deliver_to(p.b, frame);
    auto data = p.m.last<LinkDataReceived>(p.b);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data, hello);
    const auto& ev = p.m.events[p.b];
    if (strategy == destination::ProofStrategy::ProveApp) {
      ASSERT_EQ(ev.size(), 2u);
      ASSERT_TRUE(std::holds_alternative<LinkProofRequested>(ev[0]));
      EXPECT_EQ(std::get<LinkProofRequested>(ev[0]).packet_hash, packet::packet_hash(frame));
    }
    const bool proved = strategy == destination::ProofStrategy::ProveAll;
    ASSERT_EQ(p.from_b.size(), proved ? 1u : 0u);
    if (proved) {
      const auto& proof = p.from_b[0];
      ASSERT_EQ(proof.size(), 115u);
      EXPECT_EQ(proof[0], 0x0F);
      const auto h = packet::packet_hash(frame);
      EXPECT_TRUE(std::equal(h.begin(), h.end(), proof.begin() + 19));
      // Signed by the destination's key.
      auto dest_id = identity::Identity::from_public_keys(p.m[p.b].destinations.at(p.served.hash).identity->x25519_public(),
                                                          p.served.signing_key);
      EXPECT_TRUE(dest_id->verify(h, dadur_base::ByteView(proof).subspan(51)));
    }
  }
}

TEST(LinkTraffic, KeepaliveAnsweredByResponderOnly) {
  Pair p;
  auto ka = p.m[p.a].link(p.id)->build_keepalive_packet();
  ASSERT_TRUE(ka);
  p.from_b.clear();
  p.deliver_to(p.b, *ka);
  ASSERT_EQ(p.from_b.size(), 1u);
  EXPECT_EQ(p.from_b[0].back(), 0xFE);
  p.from_a.clear();
  p.deliver_to(p.a, p.from_b[0]);
  EXPECT_TRUE(p.from_a.empty());
  auto two = *ka;
  two.push_back(0xFF);
  p.from_b.clear();
  p.deliver_to(p.b, two);
  EXPECT_TRUE(p.from_b.empty());
}

// Channel messages from A: delivered in order at B, proved, and the proofs retire A's receipts.
TEST(LinkTraffic, ChannelOrderingProofsAndReceipts) {
  Pair p;
  auto& la = p.m[p.a].links.at(p.id);
  auto& ch = la.ensure_channel(la.rtt_ms());
  ch.window = 5;
  std::vector<dadur_base::Bytes> frames, envelopes;
  for (std::uint16_t i = 0; i < 3; ++i) {
    const dadur_base::Bytes body{static_cast<std::uint8_t>('a' + i)};
    auto env = ch.send(9, body, p.m.clock.now_ms(), node::link_management::link_mdu(la.mtu));
    ASSERT_TRUE(env);
    envelopes.push_back(*env);
    frames.push_back(p.packet_from(p.a, *env, PacketContext::Channel));
    p.m[p.a].receipts.register_receipt(frames.back(), p.id, i, p.m.clock.now_ms());
  }
  p.deliver_to(p.b, frames[0]);
  p.deliver_to(p.b, frames[2]);
  EXPECT_EQ(p.m.all<MessageReceived>(p.b).size(), 1u);
  EXPECT_EQ(p.m.all<LinkDeliveryConfirmed>(p.a).size(), 1u);
  p.deliver_to(p.b, frames[1]);
  auto msgs = p.m.all<MessageReceived>(p.b);
  ASSERT_EQ(msgs.size(), 3u);
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i].sequence, i);
    EXPECT_EQ(msgs[i].msgtype, 9);
  }
  auto confirmed = p.m.all<LinkDeliveryConfirmed>(p.a);
  ASSERT_EQ(confirmed.size(), 3u);
  EXPECT_EQ(confirmed[1].packet_hash, packet::packet_hash(frames[1]));
  EXPECT_EQ(confirmed[2].packet_hash, packet::packet_hash(frames[2]));
  EXPECT_EQ(p.m[p.a].receipts.len(), 0u);
  EXPECT_TRUE(ch.tx_ring.empty() || ch.tx_ring.front().status != 1);

  // A retransmitted copy of a delivered message is proved again without an event.
  // (a new packet: the same bytes again would be dropped as a duplicate before the link sees them)
  const auto copy = p.packet_from(p.a, envelopes[0], PacketContext::Channel);
  p.m[p.a].receipts.register_receipt(copy, p.id, 0, p.m.clock.now_ms());
  p.deliver_to(p.b, copy);
  EXPECT_EQ(p.m.all<MessageReceived>(p.b).size(), 3u);
  EXPECT_EQ(p.m.all<LinkDeliveryConfirmed>(p.a).size(), 4u);
}

// Data proofs that must not retire a receipt: a forged hash behind the right prefix, and a
// receipt that belongs to another link.
TEST(LinkTraffic, ForgedAndMisplacedDataProofsLeaveTheReceipt) {
  Pair p;
  auto other = p.m.open_link(p.a, p.b, p.served);
  const dadur_base::Bytes sent = p.packet_from(p.a, dadur_base::Bytes{1, 2, 3}, PacketContext::Channel);
  p.m[p.a].receipts.register_receipt(sent, p.id, 0, p.m.clock.now_ms());
  const auto h = packet::packet_hash(sent);
  const auto& key = *p.m[p.b].links.at(p.id).dest_signing_key;

  auto forged_hash = h;
  forged_hash[31] ^= 1;
  auto forged = p.m[p.b].link(p.id)->build_data_proof_packet_with_signing_key(forged_hash, key);
  p.deliver_to(p.a, *forged);
  auto misplaced = p.m[p.b].link(other)->build_data_proof_packet_with_signing_key(h, key);
  p.deliver_to(p.a, *misplaced);
  EXPECT_EQ(p.m[p.a].receipts.len(), 1u);
  EXPECT_TRUE(p.m.all<LinkDeliveryConfirmed>(p.a).empty());
  auto good = p.m[p.b].link(p.id)->build_data_proof_packet_with_signing_key(h, key);
  p.deliver_to(p.a, *good);
  EXPECT_EQ(p.m[p.a].receipts.len(), 0u);
  EXPECT_EQ(p.m.all<LinkDeliveryConfirmed>(p.a).size(), 1u);
}

TEST(LinkTraffic, ChannelEnvelopesOutOfRangeAndMalformed) {
  Pair p;
  auto env = [](std::uint16_t seq, std::uint16_t len, std::size_t present) {
    dadur_base::Bytes e{0, 1, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(len >> 8),
                        static_cast<std::uint8_t>(len)};
    e.resize(6 + present, 0x33);
    return e;
  };
  p.from_b.clear();
  p.deliver_to(p.b, p.packet_from(p.a, dadur_base::Bytes{0, 1, 0, 0, 0}, PacketContext::Channel));  // too short
  p.deliver_to(p.b, p.packet_from(p.a, env(0, 100, 50), PacketContext::Channel));                // truncated
  EXPECT_TRUE(p.from_b.empty());
  EXPECT_TRUE(p.m.all<MessageReceived>(p.b).empty());
  p.deliver_to(p.b, p.packet_from(p.a, env(511, 1, 1), PacketContext::Channel));  // buffered
  EXPECT_EQ(p.m[p.b].rx_ring_drops, 0u);
  p.deliver_to(p.b, p.packet_from(p.a, env(512, 1, 1), PacketContext::Channel));  // refused: ring full
  EXPECT_EQ(p.m[p.b].rx_ring_warned_at_ms, p.m.clock.now_ms());               // first refusal warns at once
  p.m.clock.advance(1'000);
  p.deliver_to(p.b, p.packet_from(p.a, env(600, 1, 1), PacketContext::Channel));
  EXPECT_EQ(p.m[p.b].rx_ring_drops, 1u);  // within 5 s: only counted
  p.m.clock.advance(4'000);
  p.deliver_to(p.b, p.packet_from(p.a, env(700, 1, 1), PacketContext::Channel));
  EXPECT_EQ(p.m[p.b].rx_ring_drops, 0u);  // warned again, counter reset
  EXPECT_TRUE(p.from_b.empty());
  EXPECT_TRUE(p.m.all<MessageReceived>(p.b).empty());
  // The link still works.
  p.deliver_to(p.b, p.packet_from(p.a, env(0, 1, 1), PacketContext::Channel));
  EXPECT_EQ(p.m.all<MessageReceived>(p.b).size(), 1u);
}

}  // namespace
}  // namespace dadezaver_core::testutil
