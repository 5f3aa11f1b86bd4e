// A peer written in Python from the wire layout talks to one node engine over UDP: it checks the
// path responses, interface-up and application announces the node sends, and sends the node's
// probe destination an encrypted probe whose proof it verifies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dadezaver-core/tests/node_fixture.hpp"
#include "dadezaver-core/tests/test_util.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_core;
using namespace dadezaver_core::testutil;
using dadur_testing::mesh::HarnessNode;
using dadur_testing::mesh::NodeOptions;
using dadur_testing::mesh::UdpMeshHarness;
namespace ev = node::event;

TEST(NodePeer, PythonPeerOverUdp) {
  UdpMeshHarness h;
  NodeOptions o;
  o.builder.respond_to_probes = true;
  o.builder.identity(seeded_identity(30));
  HarnessNode& n = h.add("N", std::move(o));
  auto& udp = h.open(n, 1);
  auto d = single_in(seeded_identity(31), "peer", {"svc"});
  const auto hash = d.hash;
  n.core->register_destination(std::move(d));
  const dadur_base::Bytes app = {'e', 'd', 'g', 'e', ':', 0x01, 0x02, 0x80, 0xFF};
  // Announced before the peer is there: the announce goes nowhere, its application data stays.
  h.run(n, [&](node::NodeCore& c) { return *c.announce_destination(hash, dadur_base::ByteView(app)); });

  const auto pub = n.core->node_identity().public_key_bytes();
  const std::vector<std::string> argv = {
      dadur_testing::system_python(),
      (dadur_testing::source_dir() / "dadezaver-core" / "tests" / "node_peer.py").string(),
      std::to_string(udp.port()),
      hex(pub),
      hash.to_string(),
      hex(app)};
  std::atomic<bool> done{false};
  dadur_testing::ProcessResult result;
  std::thread peer([&] {
    result = dadur_testing::run_process(argv);
    done = true;
  });
  // Once both path responses are out, the node announces on its own: interface up, then the
  // application's announce.
  auto path_responses = [&] {
    std::size_t count = 0;
    for (const auto* s : sends(n.actions))
      if (s->data.size() > 18 && s->data[18] == static_cast<std::uint8_t>(packet::PacketContext::PathResponse)) ++count;
    return count;
  };
  bool reannounced = false;
  while (!done) {
    h.pump(20);
    if (!reannounced && path_responses() >= 2) {
      reannounced = true;
      h.run(n, [](node::NodeCore& c) { return c.handle_interface_up(); });
      h.run(n, [&](node::NodeCore& c) { return *c.announce_destination(hash, dadur_base::ByteView(app)); });
    }
  }
  peer.join();
  h.pump(50);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  ASSERT_GE(result.out.size(), 3u);
  EXPECT_EQ(result.out.substr(result.out.size() - 3), "ok\n") << result.out;

  // The node saw both path requests and the probe's plaintext.
  const auto requests = n.events_of<ev::PathRequestReceived>();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto* r : requests) EXPECT_EQ(r->destination_hash, hash);
  const auto probe_hash = n.core->management_destinations.at(0);
  const auto received = n.events_of<ev::PacketReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->destination, probe_hash);
  const auto line = result.out.find("plaintext ");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(hex(received[0]->data), result.out.substr(line + 10, result.out.find('\n', line) - line - 10));
}

}  // namespace
