// Two nodes in two network namespaces joined by a veth pair (10.77.0.1/24, 10.77.0.2/24), each
// this test binary run under `ip netns exec`: B serves TCP and UDP and a destination; A connects
// over TCP and UDP, learns B's path, opens a link and sends a 100 KiB resource that B completes
// with the same SHA-256.
#include <gtest/gtest.h>

#include <unistd.h>

#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/src/hex.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-std/src/driver/builder.hpp"
#include "dadezaver-std/tests/netns_fixture.hpp"
#include "testing/src/child_process.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_std;
using namespace dadezaver_std::driver;
namespace ev = dadezaver_core::node::event;

class Namespaces : public dadezaver_std::testutil::Ipv4NamespacePair {
 public:
  Namespaces() : Ipv4NamespacePair("dzvd", "dzd0", "10.77.0.1/24", "dzd1", "10.77.0.2/24") {}
};

std::string sha256_hex(const dadur_base::Bytes& data) {
  std::array<std::uint8_t, 32> d{};
  SHA256(data.data(), data.size(), d.data());
  return dadur_base::hex::encode(dadur_base::ByteView(d.data(), d.size()));
}

TEST(DriverNetns, ResourceBetweenNamespacesOverTcpAndUdp) {
  if (::getuid() != 0 || !std::filesystem::exists("/usr/sbin/ip")) {
    if (dadur_testing::under_ci()) FAIL() << "network namespaces need root under CI";
    GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for network namespaces";
  }
  Namespaces ns;
  if (!ns.ok()) {
    if (dadur_testing::under_ci()) FAIL() << "could not create the namespace pair";
    GTEST_SKIP() << "could not create network namespaces here";
  }
  dadur_testing::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto side = [&](const std::string& name, const char* role) {
    return std::vector<std::string>{"ip",   "netns", "exec", name, "env", std::string("DZV_DRIVER_SIDE=") + role,
                                    "DZV_DRIVER_DIR=" + dir.path().string(), self,
                                    "--gtest_filter=DriverNetnsSide.Run"};
  };
  dadur_testing::ChildProcess b(side(ns.b(), "b"));
  dadur_testing::ChildProcess a(side(ns.a(), "a"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(a.finished() && b.finished()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out_a = a.output();
  const std::string out_b = b.output();
  auto value = [](const std::string& out, const std::string& key) {
    const auto at = out.find(key + " ");
    if (at == std::string::npos) return std::string();
    return out.substr(at + key.size() + 1, 64);
  };
  const auto sent = value(out_a, "SENT");
  ASSERT_EQ(sent.size(), 64u) << out_a;
  EXPECT_EQ(value(out_b, "RECEIVED"), sent) << out_b;
}

// One side of the test above; does nothing outside a namespace.
TEST(DriverNetnsSide, Run) {
  const char* role_env = std::getenv("DZV_DRIVER_SIDE");
  const char* dir_env = std::getenv("DZV_DRIVER_DIR");
  if (role_env == nullptr || dir_env == nullptr) GTEST_SKIP() << "runs only inside a test namespace";
  const std::string role = role_env;
  const std::filesystem::path dir = dir_env;
  using tcp = boost::asio::ip::tcp;
  using udp = boost::asio::ip::udp;
  const auto a_ip = boost::asio::ip::make_address("10.77.0.1");
  const auto b_ip = boost::asio::ip::make_address("10.77.0.2");
  builder::DadezaverNodeBuilder builder;
  builder.storage_path(dir / ("storage-" + role));
  builder.enable_transport = true;
  if (role == "b") {
    builder.add_tcp_server(tcp::endpoint(b_ip, 4242));
    builder.add_udp_interface(udp::endpoint(b_ip, 4243), udp::endpoint(a_ip, 4243));
  } else {
    builder.add_tcp_client(tcp::endpoint(b_ip, 4242));
    builder.add_udp_interface(udp::endpoint(a_ip, 4243), udp::endpoint(b_ip, 4243));
  }
  auto node = builder.build_sync();
  ASSERT_TRUE(node) << node.error().to_string();
  auto events = (*node)->take_event_receiver();
  ASSERT_TRUE((*node)->start());
  auto wait_for = [&](auto pred, std::chrono::seconds limit) -> std::optional<NodeEvent> {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto e = events->try_recv()) {
        if (pred(*e)) return e;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  };
  const auto shared = dir / "destination";
  if (role == "b") {
    auto id = builder::generate_identity();
    auto dest = dadezaver_core::destination::Destination::create(id, dadezaver_core::destination::Direction::In,
                                                                 dadezaver_core::destination::DestinationType::Single,
                                                                 "dadur", {"netns"});
    dest->set_accepts_links(true);
    const auto hash = dest->hash;
    (*node)->register_destination_at(std::move(*dest));
    const auto pk = id.public_key_bytes();
    {
      std::ofstream out(dir / "destination.tmp");
      out << dadur_base::hex::encode(dadur_base::ByteView(hash.bytes.data(), 16)) << " "
          << dadur_base::hex::encode(dadur_base::ByteView(pk.data() + 32, 32)) << "\n";
    }
    std::filesystem::rename(dir / "destination.tmp", shared);
    // Announce until the link request comes (the client may connect late).
    std::optional<NodeEvent> req;
    for (int i = 0; i < 20 && !req; ++i) {
      ASSERT_TRUE((*node)->announce_destination(hash, std::nullopt));
      req = wait_for([](const NodeEvent& e) { return std::holds_alternative<ev::LinkRequest>(e); },
                     std::chrono::seconds(1));
    }
    ASSERT_TRUE(req);
    ASSERT_TRUE((*node)->accept_link(std::get<ev::LinkRequest>(*req).link_id));
    auto up = wait_for([](const NodeEvent& e) { return std::holds_alternative<ev::LinkEstablished>(e); },
                       std::chrono::seconds(10));
    ASSERT_TRUE(up);
    ASSERT_TRUE((*node)->set_resource_strategy(std::get<ev::LinkEstablished>(*up).link_id, 1));
    auto done = wait_for([](const NodeEvent& e) { return std::holds_alternative<ev::ResourceCompleted>(e); },
                         std::chrono::seconds(30));
    ASSERT_TRUE(done);
    std::printf("RECEIVED %s\n", sha256_hex(std::get<ev::ResourceCompleted>(*done).data).c_str());
  } else {
    for (int i = 0; i < 200 && !std::filesystem::exists(shared); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(shared);
    std::string hash_hex, key_hex;
    in >> hash_hex >> key_hex;
    dadezaver_core::destination::DestinationHash hash{};
    auto hb = dadur_base::hex::decode(hash_hex);
    auto kb = dadur_base::hex::decode(key_hex);
    ASSERT_TRUE(hb && kb);
    std::copy(hb->begin(), hb->end(), hash.bytes.begin());
    std::array<std::uint8_t, 32> key{};
    std::copy(kb->begin(), kb->end(), key.begin());
    for (int i = 0; i < 2000 && !(*node)->get_path_clone(hash.bytes); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE((*node)->get_path_clone(hash.bytes).has_value());
    std::printf("PATH hops=%u\n", static_cast<unsigned>((*node)->get_path_clone(hash.bytes)->hops));
    ASSERT_TRUE((*node)->connect(hash, key));
    auto up = wait_for([](const NodeEvent& e) { return std::holds_alternative<ev::LinkEstablished>(e); },
                       std::chrono::seconds(10));
    ASSERT_TRUE(up);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // B sets its resource strategy
    dadur_base::Bytes payload(100 * 1024);
    std::mt19937 gen(5);
    for (auto& x : payload) x = static_cast<std::uint8_t>(gen());
    ASSERT_TRUE((*node)->send_resource(std::get<ev::LinkEstablished>(*up).link_id, payload));
    std::printf("SENT %s\n", sha256_hex(payload).c_str());
    std::fflush(stdout);
    // Stay up while B completes.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  std::fflush(stdout);
  (*node)->shutdown();
}

}  // namespace
