// AutoInterface and UDP over real links between network namespaces: two veth pairs (dzv0/dzv1
// and dzv2/dzv3) join namespace A to namespace B. Our orchestrator runs in B (this binary under
// `ip netns exec`); a Python peer in A crafts discovery packets and data from the packet rules:
// a 31-byte packet, forged and non-canonical tokens, own echoes (multicast loopback on), one
// datagram arriving over both links, and a link that goes down. A UDP interface in A forwards to
// the IPv4 subnet broadcast, received by Python in B.
// Needs root (CAP_NET_ADMIN); skips otherwise, fails under CI.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <boost/asio/ip/udp.hpp>

#include "dadezaver-std/src/interfaces/auto_interface/orchestrator.hpp"
#include "dadezaver-std/src/interfaces/udp.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"
#include "dadezaver-std/tests/netns_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using namespace dadezaver_std::testutil;
namespace ai = dadezaver_std::interfaces::auto_interface;

// Namespaces A and B joined by dzv0-dzv1 (fe80::a and fe80::e / fe80::b, 10.77.1.1/24 /
// 10.77.1.2/24) and dzv2-dzv3 (fe80::c / fe80::d). Removed at scope end.
class LinkedNamespaces : public NamespacePair {
 public:
  LinkedNamespaces() : NamespacePair("dzvx") {
    veth("dzv0", "dzv1").veth("dzv2", "dzv3");
    for (const auto& [ns, dev, addr] : {std::tuple{a(), "dzv0", "fe80::a/64"}, std::tuple{b(), "dzv1", "fe80::b/64"},
                                        std::tuple{a(), "dzv2", "fe80::c/64"}, std::tuple{b(), "dzv3", "fe80::d/64"}}) {
      ip(ns, {"link", "set", dev, "addrgenmode", "none"})
          .ip(ns, {"addr", "add", addr, "dev", dev, "nodad"})
          .ip(ns, {"link", "set", dev, "up"});
    }
    ip(a(), {"addr", "add", "fe80::e/64", "dev", "dzv0", "nodad"})
        .ip(a(), {"addr", "add", "10.77.1.1/24", "broadcast", "10.77.1.255", "dev", "dzv0"})
        .ip(b(), {"addr", "add", "10.77.1.2/24", "broadcast", "10.77.1.255", "dev", "dzv1"})
        .ip(a(), {"link", "set", "lo", "up"})
        .ip(b(), {"link", "set", "lo", "up"});
  }
};

#define REQUIRE_NAMESPACES(ns)                                                           \
  do {                                                                                   \
    if (::getuid() != 0 || !std::filesystem::exists("/usr/sbin/ip")) {                  \
      if (dadur_testing::under_ci()) FAIL() << "network namespaces need root under CI";  \
      GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for network namespaces";               \
    }                                                                                    \
    if (!(ns).ok()) {                                                                    \
      if (dadur_testing::under_ci()) FAIL() << "could not create the namespaces";        \
      GTEST_SKIP() << "could not create network namespaces here";                        \
    }                                                                                    \
  } while (0)

std::vector<std::string> self_in(const std::string& ns, const std::string& env, const std::string& filter) {
  return {"ip", "netns", "exec", ns, "env", env, std::filesystem::read_symlink("/proc/self/exe").string(),
          "--gtest_filter=" + filter};
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The Python peer in namespace A; every packet is built here from the packet rules.
constexpr const char* PEER_SCRIPT = R"(
import hashlib, os, socket, struct, time
h = hashlib.sha256(b"dadezaver").digest()
group = "ff12:0:" + ":".join("%02x" % int.from_bytes(h[i:i+2], "big") for i in range(2, 14, 2))
idx = {n: socket.if_nametoindex(n) for n in ("dzv0", "dzv2")}
addr = {"dzv0": "fe80::a", "dzv2": "fe80::c"}
inst = os.urandom(8)
def sock(dev, a=None, port=0):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind((a or addr[dev], port, 0, idx[dev]))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx[dev])
    s.setblocking(False)
    return s
s = {d: sock(d) for d in idx}
# A second node on dzv0 (fe80::e) whose data port is 40000.
e = sock("dzv0", "fe80::e", 40000)
def token(text, grp=b"dadezaver"):
    return hashlib.sha256(grp + text.encode()).digest()
def announce(dev, payload, via=None):
    (via or s[dev]).sendto(payload, (group, 29716, 0, idx[dev]))
port = struct.pack(">H", 42671)
# Packets that must be ignored.
announce("dzv0", token("fe80::a")[:31])
announce("dzv0", token("fe80::a", b"othergroup") + inst + port)
announce("dzv0", token("fe80:0:0:0:0:0:0:a") + inst + port)
time.sleep(1.0)
print("BAD SENT", flush=True)
e_got = False
def both(n):
    global e_got
    for _ in range(n):
        announce("dzv0", token("fe80::a") + inst + port)
        announce("dzv2", token("fe80::c"))  # the token alone: our data port is assumed
        announce("dzv0", token("fe80::e") + os.urandom(8) + struct.pack(">H", 40000), e)
        time.sleep(0.2)
        try:
            data, src = e.recvfrom(2048)
            if not e_got:
                print("E-GOT", src[0].split("%")[0], data.hex(), flush=True)
                e_got = True
        except BlockingIOError:
            pass
both(8)
# One datagram over both links, then one over a single link (from an ephemeral source port).
s["dzv0"].sendto(b"dup-payload", ("fe80::b", 42671, 0, idx["dzv0"]))
s["dzv2"].sendto(b"dup-payload", ("fe80::d", 42671, 0, idx["dzv2"]))
time.sleep(0.2)
s["dzv0"].sendto(b"single", ("fe80::b", 42671, 0, idx["dzv0"]))
both(3)
print("DATA SENT", flush=True)
os.system("ip link set dzv0 down")
print("LINK DOWN", flush=True)
end = time.time() + 5.0
while time.time() < end:
    announce("dzv2", token("fe80::c"))
    time.sleep(0.2)
print("DONE", flush=True)
)";

TEST(AutoInterfaceNetnsPeers, DiscoveryRulesDedupAndExpiry) {
  LinkedNamespaces ns;
  REQUIRE_NAMESPACES(ns);
  dadur_testing::ChildProcess ours(self_in(ns.b(), "DZV_AUTO_CHECK=1", "AutoInterfaceCheckSide.Run"));
  std::this_thread::sleep_for(700ms);  // let it bind and join the group
  PythonPeer peer(PEER_SCRIPT, {}, {"ip", "netns", "exec", ns.a()});
  ASSERT_TRUE(peer.line_starting("DONE", 40s)) << peer.output();
  ASSERT_TRUE(wait_until([&] { return ours.finished(); }, 30s));
  const std::string out = ours.output();

  // Only the three real peers: the 31-byte, forged and non-canonical packets created none, and
  // the node's own looped-back announcements neither. A token-only packet (fe80::c) takes our
  // data port: no port in the name; another data port is named and used for sending.
  EXPECT_EQ(occurrences(out, "PEER "), 3u) << out;
  EXPECT_NE(out.find("PEER auto/dzv1/0000000a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PEER auto/dzv3/0000000c\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PEER auto/dzv1/0000000e:40000\n"), std::string::npos) << out;
  EXPECT_NE(peer.output().find("E-GOT fe80::b " + hex(dadur_base::as_bytes("to e"))), std::string::npos)
      << peer.output();
  EXPECT_NE(out.find("LOG AutoInterface: malformed discovery packet (31 bytes) from fe80::a on dzv1: ["),
            std::string::npos)
      << out;
  EXPECT_EQ(occurrences(out, "LOG AutoInterface: invalid discovery token from fe80::a on dzv1 (len=42"), 2u) << out;
  // The own announcements did come back: with a 1 ms echo limit the carrier check judges them.
  EXPECT_NE(out.find("LOG AutoInterface: multicast echo timeout on dzv1. Carrier lost."), std::string::npos) << out;

  // The datagram sent over both links is delivered once; the other once, to the peer of its
  // source address although it came from another port.
  EXPECT_EQ(occurrences(out, " " + hex(dadur_base::as_bytes("dup-payload")) + "\n"), 1u) << out;
  EXPECT_EQ(occurrences(out, "GOT auto/dzv1/0000000a " + hex(dadur_base::as_bytes("single")) + "\n"), 1u) << out;

  // The peer behind the link that went down expires; the other stays.
  EXPECT_NE(out.find("CLOSED auto/dzv1/0000000a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LOG AutoInterface: peer fe80::a:42671 on dzv1 timed out"), std::string::npos) << out;
  EXPECT_NE(out.find("OPEN-AT-EXPIRY auto/dzv3/0000000c\n"), std::string::npos) << out;
  EXPECT_NE(out.find("COUNT-AFTER-EXPIRY 1\n"), std::string::npos) << out;
}

// Namespace B's side of the test above; does nothing outside it.
TEST(AutoInterfaceCheckSide, Run) {
  if (std::getenv("DZV_AUTO_CHECK") == nullptr) GTEST_SKIP() << "runs only inside a test namespace";
  LogCapture logs("", "trace");
  Runtime rt;
  auto [tx, rx] = new_interface_channel();
  ai::AutoInterfaceConfig config;
  config.devices = std::vector<std::string>{"dzv1", "dzv3"};
  config.multicast_loopback = true;
  ai::orchestrator::AutoInterfaceTimings timings;
  timings.announce_interval = 200ms;
  timings.peer_job_interval = 300ms;
  timings.peering_timeout = 1500ms;
  timings.echo_timeout = 1ms;
  auto count = ai::orchestrator::spawn_auto_interface(rt.executor(), make_id_counter(0), std::move(tx), config, timings);
  std::map<std::string, InterfaceHandle> peers;
  bool expired_reported = false;
  bool count_reported = false;
  std::set<std::string> closed;
  const auto end = std::chrono::steady_clock::now() + 14s;
  while (std::chrono::steady_clock::now() < end) {
    while (auto h = rx.try_receive()) {
      std::printf("PEER %s\n", h->info.name.c_str());
      std::string name = h->info.name;
      if (name.ends_with(":40000")) (void)h->try_send(dadur_base::as_bytes("to e"));
      peers.emplace(name, std::move(*h));
    }
    for (auto it = peers.begin(); it != peers.end();) {
      while (auto p = it->second.incoming.try_receive()) std::printf("GOT %s %s\n", it->first.c_str(), hex(p->data).c_str());
      if (it->second.incoming.is_closed()) {
        std::printf("CLOSED %s\n", it->first.c_str());
        if (!expired_reported) {
          expired_reported = true;
          for (const auto& [other, h] : peers)
            if (other != it->first && !h.incoming.is_closed()) std::printf("OPEN-AT-EXPIRY %s\n", other.c_str());
        }
        closed.insert(it->first);
        it = peers.erase(it);
      } else {
        ++it;
      }
    }
    if (!count_reported && closed.contains("auto/dzv1/0000000a") && closed.contains("auto/dzv1/0000000e:40000") &&
        peers.contains("auto/dzv3/0000000c")) {
      count_reported = true;
      std::printf("COUNT-AFTER-EXPIRY %zu\n", count.borrow());
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& m : logs.messages())
    if (m.rfind("AutoInterface: ", 0) == 0) std::printf("LOG %s\n", m.c_str());
  std::fflush(stdout);
}

TEST(UdpNetns, ForwardToTheSubnetBroadcastIsReceived) {
  LinkedNamespaces ns;
  REQUIRE_NAMESPACES(ns);
  const std::string script = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 47011))
s.settimeout(15)
print("LISTENING", flush=True)
data, src = s.recvfrom(2048)
print("RECV", src[0], data.hex(), flush=True)
)";
  PythonPeer receiver(script, {}, {"ip", "netns", "exec", ns.b()});
  ASSERT_TRUE(receiver.line_starting("LISTENING"));
  dadur_testing::ChildProcess sender(self_in(ns.a(), "DZV_UDP_BCAST=1", "UdpBroadcastSide.Run"));
  auto got = receiver.line_starting("RECV ", 20s);
  ASSERT_TRUE(got) << receiver.output() << sender.output();
  EXPECT_EQ(*got, "10.77.1.1 " + hex(dadur_base::as_bytes("to everyone")));
  sender.kill();
}

// Namespace A's side of the broadcast test.
TEST(UdpBroadcastSide, Run) {
  if (std::getenv("DZV_UDP_BCAST") == nullptr) GTEST_SKIP() << "runs only inside a test namespace";
  Runtime rt;
  namespace bip = boost::asio::ip;
  auto handle = dadezaver_std::interfaces::udp::spawn_udp_interface(
      rt.executor(), 7, "udp_bcast", bip::udp::endpoint(bip::make_address("0.0.0.0"), 47010),
      bip::udp::endpoint(bip::make_address("10.77.1.255"), 47011));
  ASSERT_TRUE(handle) << handle.error().to_string();
  for (int i = 0; i < 50; ++i) {
    (void)handle->try_send(dadur_base::as_bytes("to everyone"));
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace
