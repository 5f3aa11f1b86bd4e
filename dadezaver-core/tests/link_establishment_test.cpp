// Opening, accepting, retrying, timing out and closing links between node engines.
#include <gtest/gtest.h>

#include "dadezaver-core/src/node/link_management/link_management.hpp"
#include "dadezaver-core/tests/link_mesh.hpp"

namespace dadezaver_core::testutil {
namespace {

using node::event::LinkClosed;
using node::event::LinkEstablished;
using node::event::LinkRequest;

bool is_type(const dadur_base::Bytes& f, packet::PacketType t, std::optional<packet::PacketContext> c = std::nullopt) {
  auto p = packet::Packet::unpack(f);
  return p && p->packet_type == t && (!c || p->context == *c);
}

// The initiator's proof arrives after `delay_ms`: the RTT it measures, the RTT its RTT packet
// carries to the responder, and the keepalive both derive from them.
TEST(LinkEstablishment, BothSidesEstablishWithTheRttOfTheProof) {
  struct Case {
    std::uint64_t delay_ms;
    std::optional<std::uint64_t> initiator_rtt_us;
    std::uint64_t responder_rtt_us;
    std::uint64_t initiator_keepalive_s;
  };
  for (const Case& c : std::vector<Case>{{0, std::nullopt, 500'000, 5},
                                         {200, 200'000, 500'000, 41},
                                         {800, 800'000, 800'000, 164}}) {
    for (bool udp : {false, true}) {
      SCOPED_TRACE(testing::Message() << "delay " << c.delay_ms << (udp ? " udp" : " memory"));
      LinkMesh m(udp);
      const int a = m.add_node(), b = m.add_node();
      m.wire(a, 1, b, 7);
      auto served = m.serve(b);
      std::optional<dadur_base::Bytes> held;
      m.hook = [&](int from, int, dadur_base::Bytes& f) {
        if (from == b && !held && is_type(f, packet::PacketType::Proof, packet::PacketContext::Lrproof)) {
          held = f;
          return false;
        }
        return true;
      };
      auto conn = m[a].connect(served.hash, served.signing_key);
      EXPECT_FALSE(conn.sent_on_path);  // no path yet: broadcast
      m.take(a, std::move(conn.output));
      auto req = m.last<LinkRequest>(b);
      ASSERT_TRUE(req);
      EXPECT_EQ(req->link_id, conn.link_id);
      EXPECT_EQ(req->destination_hash, served.hash);
      EXPECT_EQ(m[b].active_link_count(), 0u);
      m.take(b, *m[b].accept_link(req->link_id));
      ASSERT_TRUE(held);
      m.clock.advance(c.delay_ms);
      m.inject(a, 1, *held);

      auto ea = m.last<LinkEstablished>(a);
      auto eb = m.last<LinkEstablished>(b);
      ASSERT_TRUE(ea && eb);
      EXPECT_TRUE(ea->is_initiator);
      EXPECT_FALSE(eb->is_initiator);
      EXPECT_EQ(eb->link_id, conn.link_id);
      const auto* la = m[a].link(conn.link_id);
      const auto* lb = m[b].link(conn.link_id);
      ASSERT_TRUE(la && lb);
      EXPECT_EQ(la->rtt_us, c.initiator_rtt_us);
      EXPECT_EQ(lb->rtt_us, std::optional<std::uint64_t>(c.responder_rtt_us));
      EXPECT_EQ(la->keepalive_s, c.initiator_keepalive_s);
      EXPECT_EQ(la->attached_interface, std::optional<std::uint64_t>(1));
      EXPECT_EQ(m[a].active_link_count(), 1u);
      EXPECT_EQ(m[b].active_link_count(), 1u);
      EXPECT_TRUE(m[a].link_retries.empty());
      EXPECT_FALSE(lb->cached_proof.has_value());  // dropped once the RTT packet came
    }
  }
}

TEST(LinkEstablishment, DuplicateRequestsBeforeAndAfterAcceptance) {
  LinkMesh m;
  const int a = m.add_node(), b = m.add_node();
  m.wire(a, 1, b, 7);
  auto served = m.serve(b);
  std::optional<dadur_base::Bytes> request;
  std::vector<dadur_base::Bytes> proofs;
  bool hold_proofs = true;
  m.hook = [&](int from, int, dadur_base::Bytes& f) {
    if (from == a && is_type(f, packet::PacketType::LinkRequest)) request = f;
    if (from == b && is_type(f, packet::PacketType::Proof, packet::PacketContext::Lrproof)) {
      proofs.push_back(f);
      return !hold_proofs;
    }
    return true;
  };
  auto conn = m[a].connect(served.hash, served.signing_key);
  m.take(a, std::move(conn.output));
  ASSERT_TRUE(request);
  m.inject(b, 7, *request);  // before acceptance: ignored, no second link or event
  EXPECT_EQ(m.all<LinkRequest>(b).size(), 1u);
  EXPECT_EQ(m[b].links.size(), 1u);
  EXPECT_TRUE(proofs.empty());

  auto acc = m[b].accept_link(conn.link_id);
  ASSERT_TRUE(acc);
  m.take(b, std::move(*acc));
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(m[b].accept_link(conn.link_id).error().kind, link::LinkError::Kind::InvalidState);
  // On the initiator the link's destination is not a local one: refused before the state test.
  EXPECT_EQ(m[a].accept_link(conn.link_id).error().kind, link::LinkError::Kind::DestinationNotRegistered);
  EXPECT_EQ(m[b].accept_link(link::LinkId{}).error().kind, link::LinkError::Kind::NotFound);

  m.inject(b, 7, *request);  // after acceptance: the same proof again, on the link's interface
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_EQ(proofs[0], proofs[1]);
  EXPECT_EQ(m.all<LinkRequest>(b).size(), 1u);

  hold_proofs = false;
  m.inject(a, 1, proofs[0]);
  EXPECT_TRUE(m.last<LinkEstablished>(a));
  EXPECT_TRUE(m.last<LinkEstablished>(b));
  m.inject(b, 7, *request);  // established: ignored
  EXPECT_EQ(proofs.size(), 2u);
}

TEST(LinkEstablishment, DestinationMustAcceptLinks) {
  LinkMesh m;
  const int a = m.add_node(), b = m.add_node();
  m.wire(a, 1, b, 7);
  auto served = m.serve(b);
  m[b].destinations.at(served.hash).set_accepts_links(false);
  auto conn = m[a].connect(served.hash, served.signing_key);
  m.take(a, std::move(conn.output));
  EXPECT_TRUE(m.all<LinkRequest>(b).empty());
  EXPECT_TRUE(m[b].links.empty());
}

// What connect derives from the path table: hops, retry budget, first-hop allowance, the
// establishment time-out and the transport id in the request.
TEST(LinkEstablishment, ConnectCases) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> path_hops;
    std::optional<std::uint32_t> bitrate;
    std::uint8_t budget;
    std::uint64_t first_hop_ms;
    std::uint64_t timeout_ms;
    bool sent_on_path;
    bool transport_header;
  };
  for (const Case& c : std::vector<Case>{{"no path", std::nullopt, std::nullopt, 2, 0, 12'000, false, false},
                                         {"1 hop", 1, std::nullopt, 2, 0, 12'000, true, false},
                                         {"3 hops", 3, std::nullopt, 3, 13'333, 37'333, true, true},
                                         {"1200 bit/s", 1, 1200, 2, 3'333, 15'333, true, false},
                                         {"bitrate 0", 3, 0, 3, 0, 24'000, true, true}}) {
    SCOPED_TRACE(c.name);
    LinkMesh m;
    const int a = m.add_node(), b = m.add_node();
    m.wire(a, 1, b, 7);
    auto served = m.serve(b);
    std::array<std::uint8_t, 16> next_hop{};
    next_hop.fill(0x5A);
    if (c.path_hops) {
      storage_types::PathEntry e;
      e.interface = 1;
      e.hops = *c.path_hops;
      e.next_hop = next_hop;
      e.expires_at = UINT64_MAX;
      m[a].storage().set_path(served.hash.bytes, e);
    }
    if (c.bitrate) m[a].transport.interface_announce_caps[1].bitrate_bps = *c.bitrate;
    std::optional<dadur_base::Bytes> request;
    m.hook = [&](int from, int, dadur_base::Bytes& f) {
      if (from == a && is_type(f, packet::PacketType::LinkRequest)) request = f;
      return false;
    };
    auto conn = m[a].connect(served.hash, served.signing_key);
    m.take(a, std::move(conn.output));
    EXPECT_EQ(conn.sent_on_path, c.sent_on_path);
    const auto* l = m[a].link(conn.link_id);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->first_hop_latency_ms, c.first_hop_ms);
    EXPECT_EQ(l->establishment_timeout_ms(), c.timeout_ms);
    EXPECT_EQ(m[a].link_retries.at(conn.link_id), c.budget);
    EXPECT_TRUE(m[a].transport.local_destinations.contains(conn.link_id.bytes));
    ASSERT_TRUE(request);
    auto p = packet::Packet::unpack(*request);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->transport_id.has_value(), c.transport_header);
    if (c.transport_header) {
      EXPECT_EQ(*p->transport_id, next_hop);
    }
  }
}

// A request nobody answers is sent again under fresh ids; every event and close_link use the id
// the link was opened under.
TEST(LinkEstablishment, RetriesUnderNewIdsKeepTheFirstId) {
  LinkMesh m;
  const int a = m.add_node(), b = m.add_node();
  m.wire(a, 1, b, 7);
  auto served = m.serve(b);
  std::vector<link::LinkId> requested;
  m.hook = [&](int from, int, dadur_base::Bytes& f) {
    if (from == a && is_type(f, packet::PacketType::LinkRequest)) requested.push_back(link::Link::calculate_link_id(f));
    return false;  // the responder never hears anything
  };
  auto conn = m[a].connect(served.hash, served.signing_key);
  const auto first = conn.link_id;
  m.take(a, std::move(conn.output));
  m.advance(12'001);
  ASSERT_EQ(requested.size(), 2u);
  const auto second = requested[1];
  EXPECT_NE(second, first);
  EXPECT_EQ(m[a].link_id_aliases.at(first), second);
  ASSERT_TRUE(m[a].link(first));
  EXPECT_EQ(m[a].link(first)->link_id, second);
  EXPECT_TRUE(m.all<LinkClosed>(a).empty());

  // Closing by the first id closes the current link and reports the first id.
  m.take(a, m[a].close_link(first));
  auto closed = m.last<LinkClosed>(a);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->link_id, first);
  EXPECT_EQ(closed->reason, link::LinkCloseReason::Normal);
  EXPECT_TRUE(closed->is_initiator);
  EXPECT_TRUE(m[a].links.empty());
  EXPECT_TRUE(m[a].link_id_aliases.empty());
  EXPECT_TRUE(m[a].link_id_origins.empty());
  EXPECT_TRUE(m[a].link_retries.empty());
  EXPECT_FALSE(m[a].transport.local_destinations.contains(second.bytes));
  // Unknown ids change nothing.
  m.take(a, m[a].close_link(first));
  EXPECT_EQ(m.all<LinkClosed>(a).size(), 1u);

  // Left alone, the chain runs out: 3 requests in all, then LinkClosed (Timeout) with the first id.
  m.clear_events();
  requested.clear();
  auto again = m[a].connect(served.hash, served.signing_key);
  m.take(a, std::move(again.output));
  m.advance(40'000);
  EXPECT_EQ(requested.size(), 3u);
  auto gave_up = m.last<LinkClosed>(a);
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(gave_up->link_id, again.link_id);
  EXPECT_EQ(gave_up->reason, link::LinkCloseReason::Timeout);
  EXPECT_TRUE(m[a].links.empty());
  EXPECT_FALSE(m[a].next_deadline().has_value() && m[a].links.size() > 0);
}

// An incoming link that the application never accepts goes after the responder's time-out.
TEST(LinkEstablishment, UnacceptedIncomingLinkTimesOut) {
  LinkMesh m;
  const int a = m.add_node(), b = m.add_node();
  m.wire(a, 1, b, 7);
  auto served = m.serve(b);
  int sent = 0;
  m.hook = [&](int from, int, dadur_base::Bytes&) { return from == a && sent++ == 0; };  // the first request only
  auto conn = m[a].connect(served.hash, served.signing_key);
  const std::uint64_t t0 = m.clock.now_ms();
  m.take(a, std::move(conn.output));
  ASSERT_EQ(m[b].links.size(), 1u);
  EXPECT_EQ(m[b].next_deadline(), std::optional<std::uint64_t>(t0 + 60'000));
  m.advance(60'000);
  EXPECT_EQ(m[b].links.size(), 1u);  // not before the time-out has passed
  m.advance(1);
  EXPECT_TRUE(m[b].links.empty());
  EXPECT_FALSE(m[b].transport.local_destinations.contains(conn.link_id.bytes));
  auto closed = m.last<LinkClosed>(b);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->link_id, conn.link_id);
  EXPECT_EQ(closed->reason, link::LinkCloseReason::Timeout);
  EXPECT_FALSE(closed->is_initiator);
  EXPECT_FALSE(m[b].unaccepted_links_deadline().has_value());
}

TEST(LinkEstablishment, CloseByEitherSide) {
  for (int closer : {0, 1}) {
    LinkMesh m;
    const int a = m.add_node(), b = m.add_node();
    m.wire(a, 1, b, 7);
    auto served = m.serve(b);
    auto id = m.open_link(a, b, served);
    ASSERT_EQ(m[a].active_link_count(), 1u);
    m.take(closer, m[closer].close_link(id));
    const int peer = 1 - closer;
    auto mine = m.last<LinkClosed>(closer);
    auto theirs = m.last<LinkClosed>(peer);
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine->reason, link::LinkCloseReason::Normal);
    EXPECT_EQ(theirs->reason, link::LinkCloseReason::PeerClosed);
    EXPECT_EQ(theirs->is_initiator, peer == a);
    EXPECT_EQ(theirs->destination_hash, served.hash);
    EXPECT_TRUE(m[a].links.empty());
    EXPECT_TRUE(m[b].links.empty());
  }
}

// Keepalives repeat the same bytes; an idle link must stay up across many keepalive periods.
TEST(LinkEstablishment, IdleLinkStaysActiveOnKeepalives) {
  for (bool udp : {false, true}) {
    LinkMesh m(udp);
    const int a = m.add_node(), b = m.add_node();
    m.wire(a, 1, b, 7);
    auto served = m.serve(b);
    std::size_t keepalives = 0;
    m.hook = [&](int, int, dadur_base::Bytes& f) {
      keepalives += is_type(f, packet::PacketType::Data, packet::PacketContext::Keepalive);
      return true;
    };
    auto id = m.open_link(a, b, served);
    ASSERT_EQ(m[a].link(id)->keepalive_s, 5u);  // unmeasured RTT: every 5 s, stale after 10 s
    m.advance(120'000);
    EXPECT_TRUE(m.all<LinkClosed>(a).empty());
    EXPECT_TRUE(m.all<LinkClosed>(b).empty());
    EXPECT_TRUE(m.all<node::event::LinkStale>(a).empty());
    ASSERT_TRUE(m[a].link(id));
    EXPECT_EQ(m[a].link(id)->state, link::LinkState::Active);
    EXPECT_EQ(m[b].link(id)->state, link::LinkState::Active);
    EXPECT_GE(keepalives, 2u * 20);  // requests and answers
  }
}

}  // namespace
}  // namespace dadezaver_core::testutil
