// DATA packets per second a transport-enabled driver node forwards from one UDP interface to
// another over loopback (distinct 480-byte Header2 packets addressed to its transport id, path
// via the second interface), measured in the same run next to
//  (b) a bare Asio UDP relay between the same kind of loopback sockets, and
//  (c) the engine's handle_packet plus dispatch_actions alone on the same kind of packets.
// Bound: the node's rate at 70% or more of 1/(1/b + 1/c), the rate of doing (b)'s and (c)'s work
// one after the other.
//
// The sender keeps at most WINDOW packets in flight (loopback UDP drops what overflows a socket
// buffer); a packet not seen within 20 ms counts as lost and frees its place. Only frames of the
// relayed size count (the node may send its own packets out of the same interface).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/node/builder.hpp"
#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-core/src/transport/transport.hpp"
#include "dadezaver-std/src/driver/builder.hpp"
#include "dadezaver-std/src/driver/driver.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_core;
using Clock = std::chrono::steady_clock;
using dadur_base::Bytes;
using boost::asio::ip::udp;

constexpr int PACKETS = 20000;
constexpr int WINDOW = 128;
constexpr int ENGINE_PACKETS = 20000;

transport::Hash16 bench_destination() {
  transport::Hash16 h{};
  for (std::size_t k = 0; k < h.size(); ++k) h[k] = static_cast<std::uint8_t>(0xD0 + k);
  return h;
}

storage_types::PathEntry path_via(transport::InterfaceId iface) {
  storage_types::PathEntry p;
  p.expires_at = UINT64_MAX;
  p.interface = iface;
  p.hops = 2;
  p.next_hop = transport::Hash16{0x77};
  p.random_blobs.assign(4, storage_types::RandomBlob{});
  return p;
}

// Distinct Header2 DATA packets to `relay`'s transport id for the bench destination.
std::vector<Bytes> make_frames(const transport::Hash16& relay, std::uint64_t& serial, int n) {
  std::vector<Bytes> frames(static_cast<std::size_t>(n), Bytes(480, 0x42));
  const auto d = bench_destination();
  for (auto& f : frames) {
    f[0] = 0x50;  // Header2, transport, single, data
    f[1] = 0;
    std::copy(relay.begin(), relay.end(), f.begin() + 2);
    std::copy(d.begin(), d.end(), f.begin() + 18);
    f[34] = 0;
    for (int k = 0; k < 8; ++k) f[35 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(serial >> (8 * k));
    ++serial;
  }
  return frames;
}

int bound_udp(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::uint16_t free_udp_port() {
  std::uint16_t port = 0;
  ::close(bound_udp(port));
  return port;
}

// The two client ends: one socket sends into the relay, the other receives what it relays.
struct Ends {
  std::uint16_t tx_port = 0, rx_port = 0;
  int tx = bound_udp(tx_port);
  int rx = bound_udp(rx_port);
  Ends() { ::fcntl(rx, F_SETFL, ::fcntl(rx, F_GETFL) | O_NONBLOCK); }
  ~Ends() {
    ::close(tx);
    ::close(rx);
  }
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;

  // Packets per second that came out of the relay listening at `relay_port`.
  double run(std::uint16_t relay_port, const std::vector<Bytes>& frames, int* lost_out = nullptr) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(relay_port);
    const int n = static_cast<int>(frames.size());
    int sent = 0, received = 0, lost = 0;
    std::uint8_t buf[2048];
    const auto start = Clock::now();
    auto last = start;
    while (received + lost < n) {
      while (sent < n && sent - received - lost < WINDOW) {
        const auto& f = frames[static_cast<std::size_t>(sent)];
        if (::sendto(tx, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) break;
        ++sent;
      }
      const auto got = ::recv(rx, buf, sizeof buf, 0);
      if (got == 480) {
        ++received;
        last = Clock::now();
      } else if (got < 0 && Clock::now() - last > std::chrono::milliseconds(20)) {
        lost += sent - received - lost;
        last = Clock::now();
      }
    }
    const double secs = std::chrono::duration<double>(last - start).count();
    while (::recv(rx, buf, sizeof buf, 0) > 0) {
    }
    if (lost_out) *lost_out = lost;
    return received / secs;
  }
};

// (a) The driver node with two UDP interfaces.
struct DriverRelay {
  dadur_testing::TempDir dir;
  std::unique_ptr<dadezaver_std::driver::DadezaverNode> node;
  std::uint16_t in_port = free_udp_port();
  std::uint16_t out_port = free_udp_port();
  transport::Hash16 transport_id{};

  explicit DriverRelay(const Ends& ends) {
    const auto lo = boost::asio::ip::make_address("127.0.0.1");
    dadezaver_std::driver::builder::DadezaverNodeBuilder b;
    b.storage_path(dir.path());
    b.enable_transport = true;
    b.add_udp_interface(udp::endpoint(lo, in_port), udp::endpoint(lo, ends.tx_port));
    b.add_udp_interface(udp::endpoint(lo, out_port), udp::endpoint(lo, ends.rx_port));
    auto built = b.build_sync();
    if (!built) {
      std::fprintf(stderr, "build: %s\n", built.error().to_string().c_str());
      std::abort();
    }
    node = std::move(*built);
    if (auto r = node->start(); !r) {
      std::fprintf(stderr, "start: %s\n", r.error().to_string().c_str());
      std::abort();
    }
    std::lock_guard lock(node->engine()->mutex);
    auto& core = node->engine()->core;
    transport_id = core.transport.transport_id();
    std::optional<transport::InterfaceId> out;
    for (const auto& [id, name] : core.transport.interface_names)
      if (name == "udp_1") out = id;
    if (!out) {
      std::fprintf(stderr, "no udp_1 interface\n");
      std::abort();
    }
    core.storage().set_path(bench_destination(), path_via(*out));
  }
  ~DriverRelay() {
    node->shutdown();
    (void)node->wait_stopped(std::chrono::seconds(5));
  }
};

// (b) A bare Asio relay: receive on one socket, send from the other.
struct BareRelay {
  boost::asio::io_context io;
  udp::socket in{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket out{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  udp::endpoint target;
  std::thread runner;

  explicit BareRelay(const Ends& ends) : target(boost::asio::ip::make_address("127.0.0.1"), ends.rx_port) {
    boost::asio::co_spawn(
        io,
        [this]() -> boost::asio::awaitable<void> {
          std::vector<std::uint8_t> buf(2048);
          udp::endpoint from;
          for (;;) {
            const std::size_t n = co_await in.async_receive_from(boost::asio::buffer(buf), from, boost::asio::use_awaitable);
            const std::size_t w = co_await out.async_send_to(boost::asio::buffer(buf.data(), n), target, boost::asio::use_awaitable);
            (void)w;
          }
        },
        boost::asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  std::uint16_t port() const { return in.local_endpoint().port(); }
  ~BareRelay() {
    io.stop();
    runner.join();
  }
};

// A handle that takes every frame, for the engine-only figure.
struct SinkHandle {
  transport::InterfaceId ident;
  std::size_t taken = 0;
  transport::InterfaceId id() const { return ident; }
  traits::SendOutcome try_send_prioritized(dadur_base::ByteView data, bool) {
    benchmark::DoNotOptimize(data.data());
    ++taken;
    return traits::SendOutcome::Sent;
  }
};

// (c) handle_packet plus dispatch_actions on an engine like the driver's.
double engine_packets_per_second(std::uint64_t& serial) {
  node::NodeCoreBuilder b;
  b.transport_config.enable_transport = true;
  node::NodeCore core = b.build(traits::DeterministicRandom(1), traits::ManualClock(5'000'000),
                                memory_storage::MemoryStorage());
  core.transport.interface_names = {{1, "udp_0"}, {2, "udp_1"}};
  core.storage().set_path(bench_destination(), path_via(2));
  std::vector<SinkHandle> handles{{1}, {2}};
  const std::map<transport::InterfaceId, ifac::IfacConfig> no_codes;
  const auto frames = make_frames(core.transport.transport_id(), serial, ENGINE_PACKETS);
  const auto start = Clock::now();
  for (const auto& f : frames) {
    auto out = core.handle_packet(1, f);
    (void)transport::dispatch_actions(handles, std::move(out.actions), no_codes);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (handles[1].taken != frames.size()) {
    std::fprintf(stderr, "engine forwarded %zu of %zu\n", handles[1].taken, frames.size());
    std::abort();
  }
  return static_cast<double>(frames.size()) / secs;
}

void BM_DriverForwardingVsBareRelayAndEngine(benchmark::State& state) {
  std::uint64_t serial = 1;
  double node_rate = 0, bare_rate = 0, engine_rate = 0;
  int node_lost = 0, bare_lost = 0;
  for (auto _ : state) {
    {
      Ends ends;
      BareRelay bare(ends);
      std::uint64_t s = serial;
      bare_rate = ends.run(bare.port(), make_frames(transport::Hash16{}, s, PACKETS), &bare_lost);
    }
    engine_rate = engine_packets_per_second(serial);
    {
      Ends ends;
      DriverRelay relay(ends);
      node_rate = ends.run(relay.in_port, make_frames(relay.transport_id, serial, PACKETS), &node_lost);
    }
  }
  const double combined = 1.0 / (1.0 / bare_rate + 1.0 / engine_rate);
  const double target = 0.70 * combined;
  state.counters["node_pkt_s"] = node_rate;
  state.counters["bare_pkt_s"] = bare_rate;
  state.counters["engine_pkt_s"] = engine_rate;
  state.counters["target_pkt_s"] = target;
  state.counters["ratio"] = node_rate / combined;
  std::printf(
      "driver node: %.0f packets/s (%d lost), bare Asio relay (b): %.0f packets/s (%d lost), engine alone (c): "
      "%.0f packets/s; target 0.70 x 1/(1/b + 1/c) = %.0f packets/s; ratio to 1/(1/b + 1/c) %.2f (bound 0.70)\n",
      node_rate, node_lost, bare_rate, bare_lost, engine_rate, target, node_rate / combined);
}
BENCHMARK(BM_DriverForwardingVsBareRelayAndEngine)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
