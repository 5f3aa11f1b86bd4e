// The timer entry under a manual clock: request and resource time-outs, management announces,
// and the link timers (handshake retries under fresh keys, RTT re-sends, keepalives, stale links,
// channel retransmissions and teardown), with the times the engine works to.
#include <gtest/gtest.h>

#include <algorithm>

#include "dadezaver-core/src/resource/incoming.hpp"
#include "dadezaver-core/src/resource/outgoing.hpp"
#include "dadezaver-core/tests/link_fixture.hpp"
#include "dadezaver-core/tests/node_fixture.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::testutil;
using destination::DestinationHash;
using link::LinkId;
namespace ev = node::event;

// The context byte of the frames sent on interface `iface`.
std::vector<std::pair<std::uint8_t, dadur_base::Bytes>> link_frames(const std::vector<Action>& actions,
                                                                    transport::InterfaceId iface = 1) {
  std::vector<std::pair<std::uint8_t, dadur_base::Bytes>> out;
  for (const auto* s : sends(actions))
    if (s->interface == iface && s->data.size() > 18) out.emplace_back(s->data[18], s->data);
  return out;
}

std::size_t count_context(const std::vector<Action>& actions, packet::PacketContext ctx) {
  std::size_t n = 0;
  for (const auto& [c, f] : link_frames(actions))
    if (c == static_cast<std::uint8_t>(ctx)) ++n;
  return n;
}

// A node on a manual clock holding the initiator side of an established link on interface 1;
// the responder side stays outside, to read what the node sends.
struct LinkedNode {
  SoloNode s;
  LinkPair pair;
  LinkId id;

  explicit LinkedNode(std::uint64_t start_ms) : s(NodeCoreBuilder{}, start_ms), pair(establish_links()) {
    id = pair.initiator.link_id;
    link::Link l = std::move(pair.initiator);
    l.attached_interface = 1;
    l.phase = link::LinkPhase::established();
    l.rtt_confirmed = true;
    s.node.transport.local_destinations.insert(id.bytes);
    s.node.links.emplace(id, std::move(l));
  }
  link::Link& link() { return s.node.links.at(id); }
  TickOutput at(std::uint64_t ms) {
    s.clock.set(ms);
    return s.node.handle_timeout();
  }
};

// ---------------------------------------------------------------------------------------------
// Requests, resources and management announces

TEST(NodeTimers, NothingDueSendsNothing) {
  LinkedNode n(2'000'000);
  n.link().established_at_s = 2'000;
  n.link().last_inbound_s = 2'000;
  auto out = n.at(2'001'000);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(out.events.empty());
  ASSERT_TRUE(out.next_deadline_ms);
  EXPECT_EQ(*out.next_deadline_ms, 2'360'000u);  // the keepalive
}

TEST(NodeTimers, RequestTimeouts) {
  SoloNode s(NodeCoreBuilder{}, 0);
  LinkId l;
  l.bytes.fill(5);
  for (std::uint8_t id : {0x20, 0x10}) {
    node::request::PendingRequest r;
    r.link_id = l;
    r.request_id.fill(id);
    r.sent_at_ms = 5'000;
    r.timeout_ms = 10'000;
    s.node.pending_requests.emplace(r.request_id, r);
  }
  EXPECT_EQ(s.node.next_deadline(), 15'000u);
  s.clock.set(15'000);
  EXPECT_TRUE(s.node.handle_timeout().events.empty());
  s.clock.set(15'001);
  auto out = s.node.handle_timeout();
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(std::get<ev::RequestTimedOut>(out.events[0]).request_id[0], 0x10);  // ascending ids
  EXPECT_EQ(std::get<ev::RequestTimedOut>(out.events[1]).request_id[0], 0x20);
  EXPECT_EQ(std::get<ev::RequestTimedOut>(out.events[1]).link_id, l);
  EXPECT_TRUE(s.node.pending_requests.empty());
  EXPECT_TRUE(out.actions.empty());  // nothing goes to the peer
  EXPECT_TRUE(s.node.handle_timeout().events.empty());
}

TEST(NodeTimers, ManagementAnnounces) {
  NodeCoreBuilder builder;
  builder.respond_to_probes = true;
  SoloNode s(std::move(builder), 0);
  const DestinationHash probe = s.node.management_destinations.at(0);
  // Another management destination that the filter rejects and one built from a bare hash.
  auto filtered = single_in(seeded_identity(20), "f", {"x"});
  const auto filtered_hash = filtered.hash;
  s.node.register_destination(std::move(filtered));
  DestinationHash bare_hash;
  bare_hash.bytes.fill(0xEE);
  auto bare = *destination::Destination::with_explicit_hash(seeded_identity(21), destination::Direction::In,
                                                           packet::DestinationType::Single, "b", {"y"}, bare_hash);
  s.node.register_destination(std::move(bare));
  s.node.management_destinations.push_back(filtered_hash);
  s.node.management_destinations.push_back(bare_hash);
  s.node.destination_filter = [&](const DestinationHash& h) { return h == filtered_hash; };

  struct Step {
    std::uint64_t at;
    std::size_t announces;
    std::uint64_t next;
  };
  const Step steps[] = {
      {14'999, 0, 15'000},
      {15'000, 1, 7'215'000},
      {7'214'999, 0, 7'215'000},
      {7'215'000, 1, 14'415'000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    s.clock.set(step.at);
    auto out = s.node.handle_timeout();
    const auto sent = broadcasts(out.actions);
    ASSERT_EQ(sent.size(), step.announces);
    if (step.announces) {
      auto p = packet::Packet::unpack(sent[0]);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->destination_hash, probe.bytes);
      EXPECT_EQ(*s.mem().get_announce_cache(probe.bytes), sent[0]);
    }
    EXPECT_EQ(s.node.next_management_announce_ms, step.next);
  }
  EXPECT_EQ(s.mem().get_announce_cache(filtered_hash.bytes), nullptr);
  EXPECT_EQ(s.mem().get_announce_cache(bare_hash.bytes), nullptr);

  // Every destination skipped or failing: the period restarts all the same.
  s.node.destination_filter = [](const DestinationHash&) { return true; };
  s.clock.set(14'415'000);
  EXPECT_TRUE(broadcasts(s.node.handle_timeout().actions).empty());
  EXPECT_EQ(s.node.next_management_announce_ms, 14'415'000u + 7'200'000u);
}

TEST(NodeTimers, ManagementAnnounceRotatesAndPersistsRatchets) {
  SoloNode s(NodeCoreBuilder{}, 0);
  auto d = single_in(seeded_identity(22));
  ASSERT_TRUE(d.enable_ratchets());
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  s.node.management_destinations.push_back(hash);
  s.node.next_management_announce_ms = 10'000'000;
  s.clock.set(10'000'000);
  (void)s.node.handle_timeout();
  const auto& dest = s.node.destinations.at(hash);
  ASSERT_EQ(dest.ratchets.size(), 1u);
  EXPECT_FALSE(dest.ratchets_dirty);
  ASSERT_TRUE(s.mem().load_dest_ratchet_keys(hash.bytes));
  EXPECT_EQ(s.mem().get_known_ratchet(hash.bytes)->ratchet, dest.ratchets.front().public_key);
}

TEST(NodeTimers, ManagementAnnounceKeepsApplicationData) {
  SoloNode s(NodeCoreBuilder{}, 0);
  auto d = single_in(seeded_identity(23));
  const auto hash = d.hash;
  s.node.register_destination(std::move(d));
  s.node.management_destinations.push_back(hash);
  s.node.next_management_announce_ms = 20'000;
  // Before the application announced it, the node's own announce carries no data.
  s.clock.set(20'000);
  auto sent = broadcasts(s.node.handle_timeout().actions);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(announce::ReceivedAnnounce::from_packet(*packet::Packet::unpack(sent[0]))->app_data.empty());
  const dadur_base::Bytes app = {'m', 'g', 'm', 't'};
  ASSERT_TRUE(s.node.announce_destination(hash, dadur_base::ByteView(app)));
  s.clock.set(7'220'000);
  sent = broadcasts(s.node.handle_timeout().actions);
  ASSERT_EQ(sent.size(), 1u);
  auto a = announce::ReceivedAnnounce::from_packet(*packet::Packet::unpack(sent[0]));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->validate());
  EXPECT_EQ(a->app_data, app);
}

TEST(NodeTimers, ResourceReadvertisedThenFailed) {
  LinkedNode n(1'000'000);
  traits::DeterministicRandom rng(3);
  const dadur_base::Bytes data(2'000, 0x42);
  auto res = resource::outgoing::OutgoingResource::create(n.link(), data, std::nullopt, false, rng, 1'000'000);
  ASSERT_TRUE(res);
  const auto resource_hash = res->resource_hash;
  n.link().set_outgoing_resource(std::move(*res));

  std::size_t readvertised = 0;
  std::vector<ev::ResourceFailed> failed;
  for (std::uint64_t t = 1'000'000; t < 2'000'000 && failed.empty(); t += 1'000) {
    auto out = n.at(t);
    readvertised += count_context(out.actions, packet::PacketContext::ResourceAdv);
    for (const auto* f : events_of<ev::ResourceFailed>(out.events)) failed.push_back(*f);
  }
  EXPECT_EQ(readvertised, 3u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].link_id, n.id);
  EXPECT_EQ(failed[0].resource_hash, resource_hash);
  EXPECT_EQ(failed[0].error, resource::ResourceError::Timeout);
  EXPECT_TRUE(failed[0].is_sender);
  ASSERT_TRUE(n.s.node.links.contains(n.id));  // the link stays open
  EXPECT_FALSE(n.link().outgoing_resource);
}

TEST(NodeTimers, ResourceProofQueryAndBothSidesFailing) {
  LinkedNode n(1'000'000);
  traits::DeterministicRandom rng(3);
  const dadur_base::Bytes data(2'000, 0x42);
  auto res = resource::outgoing::OutgoingResource::create(n.link(), data, std::nullopt, false, rng, 1'000'000);
  ASSERT_TRUE(res);
  res->state = resource::ResourceState::AwaitingProof;
  dadur_base::Bytes expected_query(64);
  std::copy(res->resource_hash.begin(), res->resource_hash.end(), expected_query.begin());
  std::copy(res->expected_proof.begin(), res->expected_proof.end(), expected_query.begin() + 32);
  const auto adv = res->advertisement_record();
  n.link().set_outgoing_resource(std::move(*res));

  // Waiting for the proof: a 32-byte cache request carrying the hash of the expected proof
  // packet, not the proof packet itself.
  dadur_base::Bytes query;
  for (std::uint64_t t = 1'000'000; t < 1'200'000 && query.empty(); t += 500) {
    for (const auto& [ctx, frame] : link_frames(n.at(t).actions)) {
      EXPECT_NE(ctx, static_cast<std::uint8_t>(packet::PacketContext::ResourcePrf));
      if (ctx == static_cast<std::uint8_t>(packet::PacketContext::CacheRequest)) query = frame;
    }
  }
  ASSERT_FALSE(query.empty());
  auto parsed = packet::Packet::unpack(query);
  ASSERT_TRUE(parsed);
  const auto expected_proof_packet = n.link().build_proof_packet_with_context(
      expected_query, static_cast<std::uint8_t>(packet::PacketContext::ResourcePrf));
  ASSERT_TRUE(expected_proof_packet);
  const auto h = packet::packet_hash(*expected_proof_packet);
  EXPECT_EQ(parsed->data.as_slice().size(), 32u);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), parsed->data.as_slice().begin()));

  // Both resources of one link give up in the same call: the sending one is reported first.
  auto incoming = resource::incoming::IncomingResource::from_advertisement(adv, 464, 1'000'000, 1u << 24);
  ASSERT_TRUE(incoming);
  incoming->first.retries = resource::incoming::MAX_RETRIES;
  incoming->first.last_activity = 0;
  n.link().set_incoming_resource(std::move(incoming->first));
  n.link().outgoing_resource->state = resource::ResourceState::Advertised;
  n.link().outgoing_resource->advertisement_retries = resource::outgoing::MAX_ADV_RETRIES;
  n.link().outgoing_resource->last_activity = 0;
  auto out = n.at(1'300'000);
  const auto failed = events_of<ev::ResourceFailed>(out.events);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0]->is_sender);
  EXPECT_FALSE(failed[1]->is_sender);
  EXPECT_FALSE(n.link().outgoing_resource);
  EXPECT_FALSE(n.link().incoming_resource);
}

// ---------------------------------------------------------------------------------------------
// Link timers

TEST(NodeLinkTimers, RetryChainUnderFreshIds) {
  constexpr std::uint64_t T = 1'000'000;
  SoloNode s(NodeCoreBuilder{}, T);
  LogCapture logs("dadezaver_core::node", "debug");
  traits::DeterministicRandom rng(8);
  link::Hash16 dest{};
  dest.fill(0xD7);
  auto l = *link::Link::new_outgoing(dest, rng);
  (void)l.build_link_request_packet(std::nullopt);
  l.hops = 1;
  l.first_hop_latency_ms = 0;
  l.phase = link::LinkPhase::pending_outgoing(T);
  const LinkId i1 = l.link_id;
  s.node.links.emplace(i1, std::move(l));
  s.node.link_retries[i1] = 2;
  s.node.transport.local_destinations.insert(i1.bytes);
  EXPECT_EQ(s.node.next_deadline(), T + 12'000);

  s.clock.set(T + 12'000);  // not yet: the comparison is strict
  EXPECT_TRUE(s.node.handle_timeout().actions.empty());
  EXPECT_TRUE(s.node.links.contains(i1));

  s.clock.set(T + 12'001);
  auto out = s.node.handle_timeout();
  ASSERT_EQ(s.node.links.size(), 1u);
  const LinkId i2 = s.node.links.begin()->first;
  EXPECT_NE(i2, i1);
  EXPECT_TRUE(out.events.empty());
  // No path: the request goes out on every interface, header type 1, no transport id.
  const auto sent = broadcasts(out.actions);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0] & 0x40, 0);
  EXPECT_EQ(sent[0].size(), link::LINK_REQUEST_LEN);  // no hardware MTU to signal
  EXPECT_EQ(link::Link::calculate_link_id(sent[0]), i2);
  EXPECT_EQ(s.node.link_retries.at(i2), 1);
  EXPECT_FALSE(s.node.link_retries.contains(i1));
  EXPECT_EQ(s.node.link_id_aliases.at(i1), i2);
  EXPECT_EQ(s.node.link_id_origins.at(i2), i1);
  EXPECT_TRUE(s.node.transport.local_destinations.contains(i2.bytes));
  EXPECT_FALSE(s.node.transport.local_destinations.contains(i1.bytes));
  EXPECT_EQ(s.node.links.at(i2).phase, link::LinkPhase::pending_outgoing(T + 12'001));
  EXPECT_EQ(logs.count_containing("Link <" + i1.to_string() + "> establishment timed out, retrying with fresh keys as <" +
                       i2.to_string() + "> (1 retries left)"),
            1u);

  s.clock.set(T + 24'002);
  out = s.node.handle_timeout();
  ASSERT_EQ(s.node.links.size(), 1u);
  const LinkId i3 = s.node.links.begin()->first;
  EXPECT_NE(i3, i2);
  EXPECT_EQ(s.node.link_id_aliases.at(i1), i3);
  EXPECT_EQ(s.node.link_id_aliases.at(i2), i3);
  EXPECT_EQ(s.node.link_id_origins.at(i3), i1);
  EXPECT_EQ(s.node.link_id_origins.size(), 1u);
  EXPECT_EQ(s.node.link_retries.at(i3), 0);
  EXPECT_EQ(logs.count_containing("(0 retries left)"), 1u);

  s.clock.set(T + 36'003);
  out = s.node.handle_timeout();
  EXPECT_TRUE(s.node.links.empty());
  const auto closed = events_of<ev::LinkClosed>(out.events);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->link_id, i1);  // the id the application knows
  EXPECT_EQ(closed[0]->reason, link::LinkCloseReason::Timeout);
  EXPECT_TRUE(closed[0]->is_initiator);
  EXPECT_EQ(closed[0]->destination_hash.bytes, dest);
  EXPECT_TRUE(s.node.link_id_origins.empty());
  EXPECT_EQ(logs.count_containing("Link <" + i3.to_string() + "> establishment timed out (no retries left)"), 1u);
}

TEST(NodeLinkTimers, RetryFollowsThePath) {
  constexpr std::uint64_t T = 1'000'000;
  SoloNode s(NodeCoreBuilder{}, T);
  traits::DeterministicRandom rng(8);
  link::Hash16 dest{};
  dest.fill(0xD8);
  storage_types::PathEntry path;
  path.interface = 3;
  path.hops = 2;
  path.next_hop = link::Hash16{};
  path.next_hop->fill(0xAB);
  path.expires_at = T + 10'000'000;
  s.mem().set_path(dest, path);
  s.node.set_interface_hw_mtu(3, 1064);
  auto l = *link::Link::new_outgoing(dest, rng);
  (void)l.build_link_request_packet(std::nullopt);
  l.hops = 2;
  l.phase = link::LinkPhase::pending_outgoing(T);
  const LinkId i1 = l.link_id;
  s.node.links.emplace(i1, std::move(l));
  s.node.link_retries[i1] = 1;
  s.clock.set(T + 30'000);
  auto out = s.node.handle_timeout();
  const auto frames = sends(out.actions);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->interface, 3u);
  EXPECT_EQ(frames[0]->data.size(), link::LINK_REQUEST_TRANSPORT_LEN);
  EXPECT_EQ(frames[0]->data[0], 0x52);
  EXPECT_TRUE(std::equal(path.next_hop->begin(), path.next_hop->end(), frames[0]->data.begin() + 2));
  const auto mtu = link::signalled_mtu(std::span<const std::uint8_t, 3>(frames[0]->data.data() + 99, 3));
  EXPECT_EQ(mtu, 1064u);
  EXPECT_EQ(s.node.links.begin()->second.hops, 2);
}

TEST(NodeLinkTimers, UnansweredResponderTimesOut) {
  constexpr std::uint64_t T = 1'000'000;
  SoloNode s(NodeCoreBuilder{}, T);
  LogCapture logs("dadezaver_core::node", "debug");
  auto pair = establish_links();
  link::Link l = std::move(pair.responder);
  l.state = link::LinkState::Handshake;
  l.hops = 1;
  l.phase = link::LinkPhase::pending_incoming(T);
  const LinkId id = l.link_id;
  s.node.links.emplace(id, std::move(l));
  s.clock.set(T + 60'000);
  EXPECT_TRUE(s.node.handle_timeout().events.empty());
  s.clock.set(T + 60'001);
  auto out = s.node.handle_timeout();
  ASSERT_EQ(out.events.size(), 1u);
  const auto& closed = std::get<ev::LinkClosed>(out.events[0]);
  EXPECT_EQ(closed.reason, link::LinkCloseReason::Timeout);
  EXPECT_FALSE(closed.is_initiator);
  EXPECT_TRUE(out.actions.empty());  // no path request for a responder
  EXPECT_TRUE(s.node.links.empty());
  EXPECT_EQ(logs.count_containing("Link <" + id.to_string() + "> establishment timed out (no retries left)"), 1u);
}

TEST(NodeLinkTimers, RttResendsThenGivesUp) {
  struct Case {
    std::optional<std::uint64_t> rtt_us;
    double carried;
    std::uint64_t interval;
  };
  const Case cases[] = {{std::nullopt, 0.5, 10'000}, {200'000, 0.2, 10'000}, {5'000'000, 5.0, 15'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carried);
    constexpr std::uint64_t T = 1'000'000;
    LinkedNode n(T);
    LogCapture logs("dadezaver_core::node", "debug");
    n.link().rtt_confirmed = false;
    n.link().rtt_us = c.rtt_us;
    n.link().rtt_attempts = 1;  // the first RTT packet went out with the proof's answer
    n.link().rtt_sent_at_ms = T;
    n.link().established_at_s = T / 1000;
    std::uint64_t now = T;
    for (int attempt = 2; attempt <= 6; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_TRUE(link_frames(n.at(now + c.interval - 1).actions).empty());
      now += c.interval;
      auto out = n.at(now);
      const auto frames = link_frames(out.actions);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].first, static_cast<std::uint8_t>(packet::PacketContext::Lrrtt));
      // The peer reads the RTT the packet carries.
      n.pair.responder.state = link::LinkState::Handshake;
      auto rtt = n.pair.responder.process_rtt(payload_of(frames[0].second));
      ASSERT_TRUE(rtt);
      EXPECT_DOUBLE_EQ(*rtt, c.carried);
      EXPECT_EQ(n.link().rtt_attempts, attempt);
      EXPECT_EQ(logs.count_containing("(attempt " + std::to_string(attempt) + "/6)"), 1u);
    }
    // Six sends in all; one more interval without confirmation closes the link.
    EXPECT_TRUE(link_frames(n.at(now + c.interval - 1).actions).empty());
    auto out = n.at(now + c.interval);
    EXPECT_TRUE(link_frames(out.actions).empty());
    const auto closed = events_of<ev::LinkClosed>(out.events);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]->reason, link::LinkCloseReason::Timeout);
    EXPECT_FALSE(n.s.node.links.contains(n.id));
    EXPECT_EQ(logs.count_containing("RTT delivery failed after 6 attempts on link <" + n.id.to_string() + ">"), 1u);
  }
}

TEST(NodeLinkTimers, KeepalivesAndStaleness) {
  // RTT 2 s: keepalive 360 s, stale time 720 s, stale grace 5 + 8 s.
  LinkedNode n(1'000'000);
  n.link().rtt_us = 2'000'000;
  n.link().update_keepalive_from_rtt(2.0);
  ASSERT_EQ(n.link().keepalive_s, 360u);
  ASSERT_EQ(n.link().stale_time_s, 720u);
  n.link().established_at_s = 1'000;
  n.link().last_inbound_s = 1'000;
  struct Step {
    std::uint64_t now_s;
    std::size_t keepalives;
    bool stale_event;
    bool closed;
  };
  const Step steps[] = {
      {1'359, 0, false, false}, {1'360, 1, false, false}, {1'500, 0, false, false}, {1'719, 0, false, false},
      {1'720, 1, false, false}, {1'721, 0, true, false},  {1'733, 0, false, false}, {1'734, 0, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now_s);
    if (step.now_s == 1'500) n.link().last_resource_activity_s = 1'500;  // data flowing does not postpone
    auto out = n.at(step.now_s * 1000);
    EXPECT_EQ(count_context(out.actions, packet::PacketContext::Keepalive), step.keepalives);
    EXPECT_EQ(events_of<ev::LinkStale>(out.events).size(), step.stale_event ? 1u : 0u);
    const auto closed = events_of<ev::LinkClosed>(out.events);
    EXPECT_EQ(closed.size(), step.closed ? 1u : 0u);
    if (step.closed) {
      EXPECT_EQ(closed[0]->reason, link::LinkCloseReason::Stale);
      EXPECT_EQ(count_context(out.actions, packet::PacketContext::LinkClose), 1u);
      EXPECT_FALSE(n.s.node.links.contains(n.id));
    } else {
      ASSERT_TRUE(n.s.node.links.contains(n.id));
      if (step.now_s >= 1'721) {
        EXPECT_EQ(n.link().state, link::LinkState::Stale);
      }
    }
  }
}

TEST(NodeLinkTimers, ShortRttGivesShortKeepalive) {
  LinkedNode n(1'000'000);
  n.link().rtt_us = 100'000;
  n.link().update_keepalive_from_rtt(0.1);
  EXPECT_EQ(n.link().keepalive_s, 20u);
  EXPECT_EQ(n.link().stale_time_s, 40u);
  n.link().established_at_s = 1'000;
  n.link().last_inbound_s = 1'000;
  EXPECT_EQ(count_context(n.at(1'020'000).actions, packet::PacketContext::Keepalive), 1u);
  EXPECT_EQ(events_of<ev::LinkStale>(n.at(1'041'000).events).size(), 1u);
  EXPECT_TRUE(events_of<ev::LinkClosed>(n.at(1'045'000).events).empty());  // grace 5 s: not yet
  EXPECT_EQ(events_of<ev::LinkClosed>(n.at(1'046'000).events).size(), 1u);
}

TEST(NodeLinkTimers, ChannelRetransmitAndTeardown) {
  LinkedNode n(1'000'000);
  n.link().established_at_s = 1'000;
  n.link().last_inbound_s = 1'000;
  n.link().keepalive_s = 100'000;
  n.link().stale_time_s = 200'000;
  auto& channel = n.link().ensure_channel(n.link().rtt_ms());
  const std::uint64_t mdu = 431;
  ASSERT_TRUE(channel.send(7, dadur_base::Bytes{'a'}, 1'000'000, mdu));
  ASSERT_TRUE(channel.send(7, dadur_base::Bytes{'b'}, 1'000'000, mdu));

  // The first retransmission of both messages comes in one call: two events, two packets,
  // each registered under its own sequence.
  std::vector<ev::ChannelRetransmit> first_round;
  std::uint64_t t = 1'000'000;
  {
    t += 20'000;  // both are overdue by now
    auto out = n.at(t);
    for (const auto* r : events_of<ev::ChannelRetransmit>(out.events)) first_round.push_back(*r);
    if (!first_round.empty()) {
      EXPECT_EQ(count_context(out.actions, packet::PacketContext::Channel), first_round.size());
      // The event is queued before the packet goes out, and the receipts match the packets.
      std::vector<std::uint16_t> registered;
      for (const auto& r : n.s.node.receipts.receipts()) {
        EXPECT_EQ(r.link_id, n.id);
        registered.push_back(r.sequence);
      }
      std::sort(registered.begin(), registered.end());
      EXPECT_EQ(registered, (std::vector<std::uint16_t>{0, 1}));
    }
  }
  ASSERT_EQ(first_round.size(), 2u);
  EXPECT_EQ(first_round[0].sequence, 0);
  EXPECT_EQ(first_round[1].sequence, 1);
  EXPECT_EQ(first_round[0].tries, 2);

  // Unacknowledged, the channel gives up: LINKCLOSE, LinkClosed (ChannelExhausted), no path request.
  std::optional<ev::LinkClosed> closed;
  TickOutput last;
  while (!closed && t < 10'000'000) {
    t += 1'000;
    last = n.at(t);
    for (const auto* c : events_of<ev::LinkClosed>(last.events)) closed = *c;
  }
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, link::LinkCloseReason::ChannelExhausted);
  EXPECT_EQ(closed->link_id, n.id);
  EXPECT_EQ(count_context(last.actions, packet::PacketContext::LinkClose), 1u);
  EXPECT_TRUE(broadcasts(last.actions).empty());
  EXPECT_FALSE(n.s.node.links.contains(n.id));
  EXPECT_TRUE(n.s.node.receipts.empty());
}

}  // namespace
