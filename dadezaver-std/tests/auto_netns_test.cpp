// AutoInterface between two network namespaces joined by a veth pair (dzv0 / dzv1) with fixed
// link-local addresses: each side is this test binary run under `ip netns exec`, finds the
// other as a peer and exchanges a packet with it. Needs root (CAP_NET_ADMIN); skips otherwise,
// fails under CI.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "dadezaver-std/src/interfaces/auto_interface/orchestrator.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"
#include "dadezaver-std/tests/netns_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using namespace dadezaver_std::testutil;
namespace ai = dadezaver_std::interfaces::auto_interface;

// Two namespaces with the veth pair; removed at scope end.
class Namespaces : public NamespacePair {
 public:
  Namespaces() : NamespacePair("dzvt") {
    veth("dzv0", "dzv1");
    for (const auto& [ns, dev, addr] : {std::tuple{a(), "dzv0", "fe80::a/64"}, std::tuple{b(), "dzv1", "fe80::b/64"}}) {
      ip(ns, {"link", "set", dev, "addrgenmode", "none"})
          .ip(ns, {"addr", "add", addr, "dev", dev, "nodad"})
          .ip(ns, {"link", "set", dev, "up"})
          .ip(ns, {"link", "set", "lo", "up"});
    }
  }
};

TEST(AutoInterfaceNetns, PeersFindEachOtherAndExchangePackets) {
  if (::getuid() != 0 || !std::filesystem::exists("/usr/sbin/ip")) {
    if (dadur_testing::under_ci()) FAIL() << "network namespaces need root under CI";
    GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for network namespaces";
  }
  Namespaces ns;
  if (!ns.ok()) {
    if (dadur_testing::under_ci()) FAIL() << "could not create the namespace pair";
    GTEST_SKIP() << "could not create network namespaces here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto side = [&](const std::string& name, const char* role) {
    return std::vector<std::string>{"ip", "netns", "exec", name, "env", std::string("DZV_AUTO_SIDE=") + role, self,
                                    "--gtest_filter=AutoInterfaceSide.Run"};
  };
  dadur_testing::ChildProcess a(side(ns.a(), "a"));
  dadur_testing::ChildProcess b(side(ns.b(), "b"));
  ASSERT_TRUE(wait_until([&] { return a.finished() && b.finished(); }, 30s));
  const std::string out_a = a.output(), out_b = b.output();
  EXPECT_NE(out_a.find("PEER auto/dzv0/0000000b"), std::string::npos) << out_a;
  EXPECT_NE(out_b.find("PEER auto/dzv1/0000000a"), std::string::npos) << out_b;
  EXPECT_NE(out_a.find("GOT " + hex(dadur_base::as_bytes("from b"))), std::string::npos) << out_a;
  EXPECT_NE(out_b.find("GOT " + hex(dadur_base::as_bytes("from a"))), std::string::npos) << out_b;
}

// One side of the test above; does nothing outside a namespace.
TEST(AutoInterfaceSide, Run) {
  const char* role = std::getenv("DZV_AUTO_SIDE");
  if (role == nullptr) GTEST_SKIP() << "runs only inside a test namespace";
  Runtime rt;
  auto [tx, rx] = new_interface_channel();
  ai::AutoInterfaceConfig config;
  config.devices = std::vector<std::string>{std::string(role) == "a" ? "dzv0" : "dzv1"};
  ai::orchestrator::AutoInterfaceTimings timings;
  timings.announce_interval = 200ms;
  timings.peer_job_interval = 400ms;
  auto count = ai::orchestrator::spawn_auto_interface(rt.executor(), make_id_counter(0), std::move(tx), config, timings);
  auto peer = receive_within(rx, 10s);
  ASSERT_TRUE(peer);
  std::printf("PEER %s\n", peer->info.name.c_str());
  EXPECT_EQ(count.borrow(), 1u);
  const std::string msg = std::string("from ") + role;
  // Send until the other side has surely registered us too.
  std::optional<IncomingPacket> got;
  wait_until([&] {
    (void)peer->try_send(dadur_base::as_bytes(msg));
    got = peer->incoming.try_receive();
    return got.has_value();
  }, 10s);
  ASSERT_TRUE(got);
  std::printf("GOT %s\n", hex(got->data).c_str());
  std::fflush(stdout);
  // Keep answering for a moment so the other side gets its packet as well.
  for (int i = 0; i < 20; ++i) {
    (void)peer->try_send(dadur_base::as_bytes(msg));
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace
