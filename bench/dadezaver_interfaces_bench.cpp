// Mesh interfaces:
//  - 500-byte packets per second from one handle through a TCP client interface to the accepted
//    connection's incoming channel over loopback, next to a bare Asio coroutine pair writing and
//    reading the same pre-framed bytes over a loopback socket, measured in the same run;
//    bound: 60% of the bare rate or more;
//  - HDLC deframing throughput in MB/s (no bound).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dadezaver-core/src/framing/hdlc.hpp"
#include "dadezaver-std/src/interfaces/tcp.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
constexpr int PACKETS = 20000;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

double ours_packets_per_second() {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), free_port());
  auto [tx, rx] = new_interface_channel();
  (void)dadezaver_std::interfaces::tcp::spawn_tcp_server(io.get_executor(), at, make_id_counter(1), std::move(tx), 1024, std::nullopt);
  dadezaver_std::interfaces::tcp::TcpClientParams p;
  p.name = "tcp_client_0";
  p.target = at;
  p.channel_capacity = 1024;
  auto client = dadezaver_std::interfaces::tcp::spawn_tcp_client_with_reconnect(io.get_executor(), p);
  std::optional<InterfaceHandle> accepted;
  while (!(accepted = rx.try_receive())) std::this_thread::yield();
  while (!client->ready->is_ready()) std::this_thread::yield();
  const std::vector<std::uint8_t> packet(500, 0x5A);
  const auto start = Clock::now();
  int sent = 0, received = 0;
  while (received < PACKETS) {
    while (sent < PACKETS && client->try_send(packet) == SendOutcome::Sent) ++sent;
    while (accepted->incoming.try_receive()) ++received;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  { auto dropped = std::move(*client); }
  accepted.reset();
  work.reset();
  io.stop();
  runner.join();
  return PACKETS / secs;
}

double bare_packets_per_second() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::uint8_t> framed;
  dadezaver_core::framing::hdlc::frame(std::vector<std::uint8_t>(500, 0x5A), framed);
  Clock::time_point start, end;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto s = co_await acceptor.async_accept(boost::asio::use_awaitable);
        std::vector<std::uint8_t> buf(2000);
        std::size_t total = 0;
        const std::size_t want = framed.size() * PACKETS;
        while (total < want) total += co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::use_awaitable);
        end = Clock::now();
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect(acceptor.local_endpoint(), boost::asio::use_awaitable);
        s.set_option(tcp::no_delay(true));
        start = Clock::now();
        for (int i = 0; i < PACKETS; ++i) co_await boost::asio::async_write(s, boost::asio::buffer(framed), boost::asio::use_awaitable);
      },
      boost::asio::detached);
  io.run();
  return PACKETS / std::chrono::duration<double>(end - start).count();
}

void BM_TcpInterfaceVsBareAsio(benchmark::State& state) {
  double ours = 0, bare = 0;
  for (auto _ : state) {
    bare = bare_packets_per_second();
    ours = ours_packets_per_second();
  }
  state.counters["ours_pkt_s"] = ours;
  state.counters["bare_pkt_s"] = bare;
  state.counters["ratio"] = ours / bare;
  std::printf("TCP interface: %.0f packets/s, bare Asio: %.0f packets/s, ratio %.2f (bound 0.60)\n", ours, bare, ours / bare);
}
BENCHMARK(BM_TcpInterfaceVsBareAsio)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HdlcDeframe(benchmark::State& state) {
  std::vector<std::uint8_t> stream, framed;
  std::vector<std::uint8_t> packet(500);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  for (int i = 0; i < 2000; ++i) {
    dadezaver_core::framing::hdlc::frame(packet, framed);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  for (auto _ : state) {
    dadezaver_core::framing::hdlc::Deframer d(262144);
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 2000)
      frames += d.process(dadur_base::ByteView(stream).subspan(pos, std::min<std::size_t>(2000, stream.size() - pos))).size();
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_HdlcDeframe);

}  // namespace
