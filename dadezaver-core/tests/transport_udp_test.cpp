// Transports over real UDP sockets on 127.0.0.1: a chain of relays, and a neighbour written in
// Python on the independent reference of the wire objects that talks to a relay and checks
// every frame it gets back byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dadezaver-core/tests/python_ref.hpp"
#include "dadezaver-core/tests/test_util.hpp"
#include "dadezaver-core/tests/transport_fixture.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::testutil;
using dadur_testing::mesh::UdpInterface;

struct UdpNode {
  std::unique_ptr<TestTransport> t;
  std::vector<std::unique_ptr<UdpInterface>> udp;
  std::vector<TransportEvent> events;

  std::vector<traits::Interface*> ifaces() {
    std::vector<traits::Interface*> v;
    for (auto& u : udp) v.push_back(u.get());
    return v;
  }
  // Takes in what arrived, dispatches what is queued; true when anything moved.
  bool step(int wait_ms) {
    bool moved = false;
    for (auto& u : udp) {
      while (auto f = u->receive(wait_ms)) {
        (void)t->process_incoming(u->id(), *f);
        moved = true;
        wait_ms = 0;
      }
    }
    auto acts = t->take_actions();
    if (!acts.empty()) moved = true;
    transport::dispatch_actions(ifaces(), std::move(acts), t->ifac_configs);
    for (auto& e : t->take_events()) events.push_back(std::move(e));
    return moved;
  }
};

TEST(TransportUdp, ChainOverLoopback) {
  traits::ManualClock clock(1'000'000);
  TransportConfig relay;
  relay.enable_transport = true;
  std::vector<UdpNode> nodes(4);
  for (std::size_t i = 0; i < 4; ++i)
    nodes[i].t = std::make_unique<TestTransport>(i == 1 || i == 2 ? relay : TransportConfig{}, clock,
                                                 memory_storage::MemoryStorage(),
                                                 make_identity(static_cast<std::uint8_t>(i + 1)));
  // A(1) - (1)B(2) - (1)C(2) - (1)D
  auto link = [&](UdpNode& x, InterfaceId ix, UdpNode& y, InterfaceId iy) {
    auto ux = std::make_unique<UdpInterface>(ix);
    auto uy = std::make_unique<UdpInterface>(iy);
    ux->connect_to(uy->port());
    uy->connect_to(ux->port());
    x.udp.push_back(std::move(ux));
    y.udp.push_back(std::move(uy));
  };
  link(nodes[0], 1, nodes[1], 1);
  link(nodes[1], 2, nodes[2], 1);
  link(nodes[2], 2, nodes[3], 1);
  auto settle = [&] {
    for (int idle = 0; idle < 3;) {
      bool moved = false;
      for (auto& n : nodes) moved |= n.step(2);
      idle = moved ? 0 : idle + 1;
    }
  };
  auto dest = *destination::Destination::create(make_identity(9), destination::Direction::In,
                                                destination::DestinationType::Single, "chat", {"room"});
  nodes[3].t->local_destinations.insert(dest.hash.bytes);
  traits::DeterministicRandom rng(3);
  auto ann = *dest.announce(std::nullopt, rng, clock.now_ms())->to_bytes();
  nodes[3].t->send_on_all_interfaces(ann);
  settle();
  for (int i = 0; i < 10; ++i) {
    clock.advance(100);
    for (auto& n : nodes) n.t->poll();
    settle();
  }
  const auto* pa = nodes[0].t->storage().get_path(dest.hash.bytes);
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->hops, 3);
  // Data from A reaches D.
  packet::Packet p;
  p.destination_hash = dest.hash.bytes;
  p.data = packet::PacketData::from_slice(dadur_base::as_bytes(std::string("over udp")));
  ASSERT_TRUE(nodes[0].t->send_to_destination(dest.hash.bytes, *p.to_bytes()));
  settle();
  auto got = events_of<TransportEvent::Packet>(nodes[3].events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->packet->hops, 3);
}

TEST(TransportUdp, PythonNeighbourAgainstRelay) {
  traits::ManualClock clock(1'000'000);
  TransportConfig cfg;
  cfg.enable_transport = true;
  UdpNode relay;
  relay.t = std::make_unique<TestTransport>(cfg, clock, memory_storage::MemoryStorage(), make_identity(2));
  relay.udp.push_back(std::make_unique<UdpInterface>(1));
  relay.udp.push_back(std::make_unique<UdpInterface>(2));
  relay.t->interface_names = {{1, "udp1"}, {2, "udp2"}};

  const std::string script = "P1, P2 = " + std::to_string(relay.udp[0]->port()) + ", " +
                             std::to_string(relay.udp[1]->port()) + "\ntid = h('" + hex(relay.t->transport_id()) +
                             "')\n" + R"PY(
import socket, time
def fail(msg):
    print(msg); sys.exit(1)
socks = {}
for side in (1, 2):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    s.settimeout(0.005)
    socks[side] = s
port = {1: P1, 2: P2}
def send(side, frame):
    socks[side].sendto(frame, ('127.0.0.1', port[side]))
seen = {1: set(), 2: set()}
def pump(pending, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if not pending and seconds < 5: pass
        elif not pending: return
        for side, s in socks.items():
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            if (side, data) in pending:
                pending.remove((side, data)); seen[side].add(data)
            elif data not in seen[side]:
                fail('unexpected frame on %d: %s' % (side, data.hex()))
    if pending:
        fail('missing: %s' % [(s, d.hex()) for s, d in pending])
def expect(pairs): pump(list(pairs), 10)
def quiet(seconds): pump([], seconds)

# Malformed frames first (they also tell the relay where its neighbours are).
send(1, b'\x00'); send(2, b'\x00')
send(1, bytes(18))
send(1, bytes([0, 0]) + bytes(16) + bytes([15]) + b'x')
send(1, bytes([0x80, 0]) + bytes(30))
quiet(0.3)

ident = r.Identity(bytes(range(64)))
nh = r.name_hash('chat', ['room'])
dest = r.destination_hash(nh, ident.hash)
ann = r.announce_packet(ident, nh, bytes(16), 1_000_000)
# A forged copy (another signature byte) and a truncated one are refused.
bad = bytearray(ann); bad[19 + 84] ^= 1
send(2, bytes(bad)); send(2, ann[:60])
send(2, ann)
rb = bytes([0x51, 1]) + tid + ann[2:]
expect([(1, rb), (2, rb)])

# A path request from the other side is answered 400 ms later from the cache, with the relay's
# own hop count (1) and its transport id, as its rebroadcast.
pr_hash = r.truncated(r.name_hash('dzvtransport', ['path', 'request']))
send(1, r.pack_packet(0x08, 0, pr_hash, 0, dest + b'T' * 16))
expect([(1, bytes([0x51, 1]) + tid + dest + bytes([11]) + ann[19:])])

# A link request crosses; a forged proof is dropped, the real one comes back.
xs, es, rx = bytes([7]) * 32, bytes([8]) * 32, bytes([9]) * 32
lr = r.link_request(dest, xs, es, mtu=500, transport_id=tid)
send(1, lr)
expect([(2, bytes([0x02, 1]) + lr[18:])])
lid = r.link_id(lr)
other = r.Identity(bytes(range(1, 65)))
send(2, r.link_proof(lid, other, rx))
lp = r.link_proof(lid, ident, rx)
send(2, lp)
expect([(1, bytes([0x0F, 1]) + lp[2:])])

# Data crosses, and its proof travels back along the reverse entry.
d = r.pack_packet(0x50, 0, dest, 0, b'hello', transport_id=tid)
send(1, d)
expect([(2, bytes([0x00, 1]) + dest + b'\x00' + b'hello')])
ph = r.packet_hash(d)
proof = r.pack_packet(0x03, 0, ph[:16], 0, ph + ident.sign(ph))
send(2, proof)
expect([(1, bytes([0x03, 1]) + proof[2:])])
# The same data again is a duplicate.
send(1, d)
quiet(0.5)
print('ok')
)PY";

  std::atomic<bool> done{false};
  std::string out;
  std::thread py([&] {
    out = run_ref(script);
    done = true;
  });
  while (!done) {
    relay.step(5);
    clock.advance(50);
    relay.t->poll();
    relay.step(0);
  }
  py.join();
  EXPECT_EQ(trim(out), "ok");
  EXPECT_EQ(relay.t->packets_dropped, 3u);  // the access-code flag, the forged link proof, the duplicate
  EXPECT_EQ(relay.t->announces_accepted, 1u);
}

}  // namespace
