// Envelopes per second from HttpTransport::send into a listener over loopback (keep-alive),
// with one send in flight (as the dispatcher sends) and eight, next to the bare hybrid
// verification rate of the same envelopes measured in the same run. Bound: one in flight
// carries at least three times what one core verifies.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/transport/http.hpp"

namespace {

using namespace dadur_edge;
using namespace dadur_edge::transport::http;

struct Envelope {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> ed_sig;
  std::vector<std::uint8_t> pq_sig;
};

struct Keys {
  dadur_crypto::Ed25519Signer ed = *dadur_crypto::Ed25519Signer::random();
  dadur_crypto::MlDsa65Signer pq = *dadur_crypto::MlDsa65Signer::random();
};

Keys& keys() {
  static Keys k;
  return k;
}

// A 4 KiB body with its Ed25519 and ML-DSA-65 signatures, as JSON text.
Envelope make_envelope() {
  Envelope e;
  e.body.assign(4096, 'a');
  e.ed_sig = *keys().ed.sign(e.body);
  e.pq_sig = *keys().pq.sign(e.body);
  std::string text = "{\"body\":\"" + std::string(e.body.begin(), e.body.end()) + "\",\"sig_ed25519\":\"" +
                     dadur_base::base64::encode(e.ed_sig) + "\",\"sig_ml_dsa_65\":\"" +
                     dadur_base::base64::encode(e.pq_sig) + "\"}";
  e.bytes.assign(text.begin(), text.end());
  return e;
}

bool verify_once(const Envelope& e) {
  dadur_crypto::Ed25519Verifier ev;
  dadur_crypto::MlDsa65Verifier pv;
  auto a = ev.verify(keys().ed.public_key_bytes(), e.body, e.ed_sig);
  auto b = pv.verify(keys().pq.public_key_bytes(), e.body, e.pq_sig);
  return a && *a && b && *b;
}

double verifies_per_second(const Envelope& e) {
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
    benchmark::DoNotOptimize(verify_once(e));
    ++n;
  }
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void BM_HybridVerify(benchmark::State& state) {
  const auto e = make_envelope();
  for (auto _ : state) benchmark::DoNotOptimize(verify_once(e));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HybridVerify);

void BM_HttpSend(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const auto e = make_envelope();
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  InboundChannel channel(1024, 256 * 1024 * 1024);
  const auto port = free_port();
  HttpTransportConfig listen_cfg;
  listen_cfg.listen_addr = dadur_http::SocketAddress{"127.0.0.1", port};
  auto listener = *HttpTransport::create(listen_cfg);
  boost::asio::cancellation_signal cancel;
  auto listening = boost::asio::co_spawn(io, listener->listen(channel.sender()),
                                         boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto d = co_await channel.receive();
      if (!d) co_return;
    }
  }, boost::asio::detached);
  HttpTransportConfig send_cfg;
  send_cfg.peers["node-b"] = "http://127.0.0.1:" + std::to_string(port) + "/edge/inbound";
  auto sender = *HttpTransport::create(send_cfg);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const int per_iteration = 64;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::future<void>> workers;
    for (int w = 0; w < in_flight; ++w) {
      workers.push_back(boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        while (next.fetch_add(1) < per_iteration) {
          auto r = co_await sender->send("node-b", e.bytes);
          if (!r || !r->is_delivered()) throw std::runtime_error("send failed");
        }
      }, boost::asio::use_future));
    }
    for (auto& w : workers) w.get();
  }
  const double rate = static_cast<double>(state.iterations()) * per_iteration;
  state.SetItemsProcessed(static_cast<std::int64_t>(rate));
  const double verify_rate = verifies_per_second(e);
  state.counters["envelopes_per_s"] = benchmark::Counter(rate, benchmark::Counter::kIsRate);
  state.counters["verify_per_s_one_core"] = verify_rate;
  state.counters["bound_3x_verify_per_s"] = 3 * verify_rate;

  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  listening.wait_for(std::chrono::seconds(5));
  channel.close();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_HttpSend)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0);

}  // namespace
