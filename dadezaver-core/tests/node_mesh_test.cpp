// Three node engines A - B - C, B a transport node: announces spread with their application
// data, paths are requested and answered, a path request reaching A is answered with a freshly
// signed announce that keeps A's application data, and B's interface going down and A's coming
// back up. The same scenario runs in memory on a manual clock and over UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>

#include "dadezaver-core/tests/node_fixture.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::testutil;
using dadur_testing::mesh::HarnessNode;
using dadur_testing::mesh::MeshHarness;
using dadur_testing::mesh::NodeOptions;
using dadur_testing::mesh::UdpMeshHarness;
using destination::DestinationHash;
namespace ev = node::event;

// The scenario's view of a harness: entries, and waiting for something to happen.
struct InMemory {
  MeshHarness h;
  static constexpr bool deterministic = true;
  void run(HarnessNode& n, const std::function<TickOutput(NodeCore&)>& entry) { h.run(n, entry); }
  bool wait_until(const std::function<bool()>& done, std::uint64_t limit_ms) {
    for (std::uint64_t t = 0; t < limit_ms && !done(); t += 50) h.advance(50);
    return done();
  }
  void pass(std::uint64_t ms) { h.advance(ms); }
  HarnessNode& add(const std::string& name, NodeOptions o) { return h.add(name, std::move(o)); }
  void connect(HarnessNode& a, transport::InterfaceId ia, HarnessNode& b, transport::InterfaceId ib) {
    h.connect(a, ia, b, ib);
  }
};

struct OverUdp {
  UdpMeshHarness h;
  static constexpr bool deterministic = false;
  void run(HarnessNode& n, const std::function<TickOutput(NodeCore&)>& entry) { h.run(n, entry); }
  bool wait_until(const std::function<bool()>& done, std::uint64_t limit_ms) { return h.pump_until(done, limit_ms); }
  void pass(std::uint64_t ms) { h.pump(ms); }
  HarnessNode& add(const std::string& name, NodeOptions o) { return h.add(name, std::move(o)); }
  void connect(HarnessNode& a, transport::InterfaceId ia, HarnessNode& b, transport::InterfaceId ib) {
    h.connect(a, ia, b, ib);
  }
};

MemoryStorage& mem(HarnessNode& n) { return *n.core->storage().as<MemoryStorage>(); }

const ev::PathFound* path_found(const HarnessNode& n, const DestinationHash& d) {
  for (const auto* p : n.events_of<ev::PathFound>())
    if (p->destination_hash == d) return p;
  return nullptr;
}

const ev::AnnounceReceived* announce_received(const HarnessNode& n, const DestinationHash& d) {
  const ev::AnnounceReceived* last = nullptr;
  for (const auto* a : n.events_of<ev::AnnounceReceived>())
    if (a->announce.destination_hash == d.bytes) last = a;
  return last;
}

dadur_base::Bytes app_data_of(const dadur_base::Bytes& announce_frame) {
  auto p = packet::Packet::unpack(announce_frame);
  if (!p) return {};
  auto a = announce::ReceivedAnnounce::from_packet(*p);
  if (!a || !a->validate()) return {};
  return a->app_data;
}

template <typename Net>
void three_engines() {
  Net net;
  auto options = [&](std::uint8_t seed, bool transport_node) {
    NodeOptions o;
    o.builder.identity(seeded_identity(seed));
    o.builder.transport_config.enable_transport = transport_node;
    if (Net::deterministic) o.deterministic_seed = seed;
    return o;
  };
  HarnessNode& a = net.add("A", options(1, false));
  HarnessNode& b = net.add("B", options(2, true));
  HarnessNode& c = net.add("C", options(3, false));
  net.connect(a, 1, b, 1);
  net.connect(b, 2, c, 1);

  const auto service = seeded_identity(10);
  auto dest = single_in(service, "mesh", {"a"});
  const DestinationHash da = dest.hash;
  a.core->register_destination(std::move(dest));
  const dadur_base::Bytes app = {'a', 't', 't', 'e', 's', 't', 'e', 'd', 0x00, 0xFF};

  // 1. The announce reaches B (one hop) and C (two hops), identity stored on both.
  net.run(a, [&](NodeCore& n) { return *n.announce_destination(da, dadur_base::ByteView(app)); });
  ASSERT_TRUE(net.wait_until([&] { return path_found(c, da) != nullptr; }, 10'000));
  ASSERT_NE(path_found(b, da), nullptr);
  EXPECT_EQ(path_found(b, da)->hops, 1);
  EXPECT_EQ(path_found(b, da)->interface_index, 1u);
  EXPECT_EQ(path_found(c, da)->hops, 2);
  EXPECT_EQ(path_found(c, da)->interface_index, 1u);
  for (HarnessNode* n : {&b, &c}) {
    SCOPED_TRACE(n->name);
    const auto* ann = announce_received(*n, da);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->announce.app_data, app);
    const auto* id = mem(*n).get_identity(da.bytes);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->hash(), service.hash());
  }
  net.pass(1'500);

  // 2. C forgets the path and asks for it; B answers from what it knows.
  c.clear();
  net.run(c, [&](NodeCore& n) {
    n.transport.expire_path(da.bytes);
    return n.request_path(da);
  });
  ASSERT_TRUE(net.wait_until([&] { return path_found(c, da) != nullptr; }, 10'000));
  EXPECT_EQ(c.events_of<ev::PathLost>().size(), 1u);
  EXPECT_EQ(path_found(c, da)->interface_index, 1u);
  // B answers from its announce cache: A is still two hops from C, reached through B.
  EXPECT_EQ(path_found(c, da)->hops, 2);
  const auto* c_path = mem(c).get_path(da.bytes);
  ASSERT_NE(c_path, nullptr);
  EXPECT_EQ(c_path->hops, 2);
  EXPECT_EQ(c_path->next_hop, std::optional<transport::Hash16>(b.core->transport.transport_id()));
  EXPECT_EQ(a.events_of<ev::PathRequestReceived>().size(), 0u);
  net.pass(1'500);

  // 3. B forgets the path and asks; the request reaches A, whose cached announce is replaced by
  // a freshly signed one that keeps the application data.
  const dadur_base::Bytes cached_before = *mem(a).get_announce_cache(da.bytes);
  b.clear();
  net.run(b, [&](NodeCore& n) {
    n.transport.expire_path(da.bytes);
    return n.request_path(da);
  });
  ASSERT_TRUE(net.wait_until([&] { return path_found(b, da) != nullptr; }, 10'000));
  ASSERT_EQ(a.events_of<ev::PathRequestReceived>().size(), 1u);
  EXPECT_EQ(a.events_of<ev::PathRequestReceived>()[0]->destination_hash, da);
  const dadur_base::Bytes cached_after = *mem(a).get_announce_cache(da.bytes);
  EXPECT_NE(cached_after, cached_before);
  EXPECT_EQ(app_data_of(cached_after), app);
  ASSERT_NE(announce_received(b, da), nullptr);
  EXPECT_EQ(announce_received(b, da)->announce.app_data, app);
  EXPECT_EQ(path_found(b, da)->hops, 1);
  net.pass(1'500);

  // 4. B's interface to A goes down: one PathLost per path learned there, then InterfaceDown.
  std::vector<transport::Hash16> via_a;
  for (const auto& [h, p] : mem(b).path_entries())
    if (p.interface == 1) via_a.push_back(h);
  ASSERT_FALSE(via_a.empty());
  b.clear();
  net.run(b, [](NodeCore& n) { return n.handle_interface_down(1); });
  ASSERT_EQ(b.events.size(), via_a.size() + 1);
  std::vector<transport::Hash16> lost;
  for (std::size_t i = 0; i < via_a.size(); ++i) lost.push_back(std::get<ev::PathLost>(b.events[i]).destination_hash.bytes);
  std::sort(lost.begin(), lost.end());
  std::sort(via_a.begin(), via_a.end());
  EXPECT_EQ(lost, via_a);
  EXPECT_EQ(std::get<ev::InterfaceDown>(b.events.back()).interface_index, 1u);
  EXPECT_EQ(mem(b).get_path(da.bytes), nullptr);

  // 5. The interface comes back; A re-announces, again with its application data.
  net.run(b, [](NodeCore& n) {
    n.set_interface_name(1, "B/1");
    return n.handle_interface_up();
  });
  b.clear();
  net.run(a, [](NodeCore& n) { return n.handle_interface_up(); });
  ASSERT_TRUE(net.wait_until([&] { return path_found(b, da) != nullptr; }, 10'000));
  EXPECT_EQ(path_found(b, da)->hops, 1);
  ASSERT_NE(announce_received(b, da), nullptr);
  EXPECT_EQ(announce_received(b, da)->announce.app_data, app);
  EXPECT_EQ(app_data_of(*mem(a).get_announce_cache(da.bytes)), app);
}

TEST(NodeMesh, ThreeEnginesInMemory) { three_engines<InMemory>(); }

TEST(NodeMesh, ThreeEnginesOverUdp) { three_engines<OverUdp>(); }

// The harness keeps each engine's timer as the driver does: an engine reporting a deadline in
// the past is called again 1 ms later, one without a deadline once a second.
TEST(NodeMesh, HarnessTimerFollowsReportedDeadlines) {
  MeshHarness h(0);
  NodeOptions o;
  o.builder.respond_to_probes = true;
  o.deterministic_seed = 4;
  HarnessNode& n = h.add("P", std::move(o));
  EXPECT_EQ(n.core->next_management_announce_ms, 15'000u);
  h.run(n, [](NodeCore& c) { return c.process_events_and_actions(); });
  EXPECT_EQ(n.timer.due_at, 1'000u);  // the first call comes at most a second after start
  h.advance_to(1'000);
  EXPECT_EQ(n.timeouts, 1u);
  EXPECT_EQ(n.timer.due_at, 2'000u);  // next deadline 15 s away: capped at one second
  h.advance_to(15'000);
  EXPECT_EQ(n.timeouts, 15u);
  EXPECT_EQ(broadcasts(n.actions).size(), 1u);  // the probe destination's first announce
  EXPECT_EQ(n.core->next_management_announce_ms, 15'000u + 7'200'000u);
}

}  // namespace
