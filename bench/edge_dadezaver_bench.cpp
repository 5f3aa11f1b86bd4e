// Envelopes per second from one edge to another over loopback TCP through the Dadezaver
// transport (one link and one resource per envelope), with one and with eight sends in flight,
// next to two plain driver nodes doing the same link and resource transfers in the same run.
// Bound: with eight in flight the edges reach at least half the driver's rate.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/src/async/notify.hpp"
#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "dadezaver-std/src/driver/builder.hpp"
#include "dadezaver-std/src/driver/driver.hpp"
#include "edge/identity.hpp"
#include "edge/inbound_channel.hpp"
#include "edge/transport/dadezaver/addressing.hpp"
#include "edge/transport/dadezaver/rooting.hpp"
#include "edge/transport/dadezaver/transport.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = dadezaver_core::node::event;
namespace dz = dadur_edge::transport::dadezaver;
using dadezaver_std::driver::DadezaverNode;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEnvelopeBytes = 4096;
constexpr std::size_t kEnvelopes = 160;

class Runtime {
 public:
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

dz::TcpAddress loopback(std::uint16_t port) { return dz::TcpAddress(asio::ip::make_address("127.0.0.1"), port); }

bool wait_for(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Runs `total` jobs with `in_flight` workers on the runtime; gives jobs per second.
double run_rate(Runtime& rt, std::size_t in_flight, std::size_t total,
                const std::function<asio::awaitable<bool>()>& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  auto worker = [&]() -> asio::awaitable<void> {
    while (next.fetch_add(1) < total) {
      const bool ok = co_await job();
      if (!ok) ++failed;
    }
  };
  const auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < in_flight; ++i) done.push_back(rt.start(worker()));
  for (auto& d : done) d.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0) return 0.0;
  return static_cast<double>(total) / seconds;
}

// --- the edges -------------------------------------------------------------------------------

struct Edges {
  dadur_testing::TempDir tmp;
  Runtime rt;
  std::shared_ptr<dz::DadezaverTransport> a;
  std::shared_ptr<dz::DadezaverTransport> b;
  std::shared_ptr<dadur_edge::InboundChannel> a_in = std::make_shared<dadur_edge::InboundChannel>(4096, 1ull << 30);
  std::shared_ptr<dadur_edge::InboundChannel> b_in = std::make_shared<dadur_edge::InboundChannel>(4096, 1ull << 30);
  std::future<std::expected<void, dadur_edge::TransportError>> a_listen;
  std::future<std::expected<void, dadur_edge::TransportError>> b_listen;

  std::shared_ptr<dz::DadezaverTransport> make(const std::string& name, std::uint8_t seed, std::uint16_t port,
                                               std::vector<dz::TcpAddress> peers) {
    const auto seeds = tmp / ("seeds-" + name);
    std::filesystem::create_directories(seeds);
    std::ofstream(seeds / "ed25519.seed", std::ios::binary) << std::string(32, static_cast<char>(seed));
    auto signer = dadur_edge::identity::LocalSigner::from_keyring_seed_dir(seeds, name);
    if (!signer) return nullptr;
    auto config = dz::DadezaverTransportConfig::create(tmp / name / "dadezaver.identity", name);
    config.listen_addr = loopback(port);
    config.announce_interval = std::chrono::seconds(1);
    config.bootstrap_peers = std::move(peers);
    dz::DadezaverAuth auth;
    auth.federation_signer = *signer;
    auto built = dz::DadezaverTransport::create(config, auth);
    return built ? *built : nullptr;
  }

  bool setup() {
    const auto port = free_port();
    a = make("edge-a", 0x61, port, {});
    b = make("edge-b", 0x62, free_port(), {loopback(port)});
    if (!a || !b) return false;
    a_listen = rt.start(a->listen(a_in->sender()));
    b_listen = rt.start(b->listen(b_in->sender()));
    if (!wait_for([&] { return b->node()->get_path_clone(a->destination_hash()).has_value(); })) return false;
    dz::RootedPeer peer;
    std::copy(a->identity_public_key().begin() + 32, a->identity_public_key().end(), peer.transport_signing_key.begin());
    peer.destination_hash = a->destination_hash();
    auto insert = [](std::shared_ptr<dz::PeerTable> table, dz::RootedPeer rooted) -> asio::awaitable<void> {
      auto guard = co_await table->mutex.lock();
      table->map.insert_or_assign("edge-a", std::move(rooted));
    };
    rt.start(insert(b->peers(), peer)).get();
    return true;
  }

  // The receiving edge's inbound loop: frames are taken as they come.
  std::future<void> drain() {
    auto channel = a_in;
    auto loop = [](std::shared_ptr<dadur_edge::InboundChannel> in) -> asio::awaitable<void> {
      while (co_await in->receive()) {
      }
    };
    return rt.start(loop(channel));
  }

  double rate(std::size_t in_flight) {
    auto transport = b;
    return run_rate(rt, in_flight, kEnvelopes, [transport]() -> asio::awaitable<bool> {
      std::vector<std::uint8_t> envelope(kEnvelopeBytes, 0x5c);
      auto sent = co_await transport->send("edge-a", std::move(envelope));
      co_return sent.has_value() && sent->is_delivered();
    });
  }

  void stop(std::future<void>& drained) {
    a_in->close();
    b_in->close();
    a_listen.get();
    b_listen.get();
    drained.get();
  }
};

// --- the driver alone ------------------------------------------------------------------------

// A plain node whose events are recorded for the sends waiting on them.
struct DriverNode {
  std::shared_ptr<DadezaverNode> node;
  std::optional<dadezaver_core::destination::DestinationHash> dest;
  std::optional<dadezaver_std::driver::EventReceiver> receiver;
  std::mutex mutex;
  std::set<std::array<std::uint8_t, 16>> established;
  std::set<std::array<std::uint8_t, 32>> completed;
  dadur_base::async::Notify changed;
  std::future<void> pump_done;

  bool build(const std::filesystem::path& dir, std::optional<dz::TcpAddress> server, std::optional<dz::TcpAddress> client,
             bool accept) {
    dadezaver_std::driver::builder::DadezaverNodeBuilder builder;
    builder.storage_path(dir);
    builder.enable_transport = false;
    builder.max_incoming_resource_size = dz::MAX_INCOMING_RESOURCE_SIZE;
    if (server) builder.add_tcp_server(*server);
    if (client) builder.add_tcp_client(*client);
    auto built = builder.build_sync();
    if (!built) return false;
    node = std::shared_ptr<DadezaverNode>(std::move(*built));
    if (accept) {
      auto d = dadur_edge::transport::addressing::edge_inbound_destination(node->engine()->core.node_identity());
      if (!d) return false;
      dest = d->hash;
      node->register_destination_at(std::move(*d));
    }
    receiver = node->take_event_receiver();
    return node->start().has_value();
  }

  asio::awaitable<void> pump(bool accept) {
    for (;;) {
      auto next = co_await receiver->recv();
      if (!next) co_return;
      if (const auto* r = std::get_if<ev::LinkRequest>(&*next); r && accept) {
        if (node->accept_link(r->link_id)) (void)node->set_resource_strategy(r->link_id, 1);
      } else if (const auto* e = std::get_if<ev::LinkEstablished>(&*next)) {
        (void)node->set_resource_strategy(e->link_id, 1);
        std::lock_guard lock(mutex);
        established.insert(e->link_id.bytes);
        changed.notify_waiters();
      } else if (const auto* c = std::get_if<ev::ResourceCompleted>(&*next); c && c->is_sender) {
        std::lock_guard lock(mutex);
        completed.insert(c->resource_hash);
        changed.notify_waiters();
      }
    }
  }

  template <typename Pred>
  asio::awaitable<bool> wait(Pred pred) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (pred()) co_return true;
      }
      if (Clock::now() >= until) co_return false;
      // A wake-up missed between the check and the wait costs one short pause.
      timer.expires_after(std::chrono::milliseconds(10));
      (void)co_await dadur_base::async::wait_any(dadur_base::async::branches(
          [&]() -> asio::awaitable<void> { co_await timer.async_wait(asio::use_awaitable); },
          [&]() -> asio::awaitable<void> { co_await changed.notified(); }));
    }
  }
};

struct Drivers {
  dadur_testing::TempDir tmp;
  Runtime rt;
  DriverNode server;
  DriverNode client;

  bool setup() {
    const auto port = free_port();
    if (!server.build(tmp / "server", loopback(port), std::nullopt, true)) return false;
    if (!client.build(tmp / "client", std::nullopt, loopback(port), false)) return false;
    server.pump_done = rt.start(server.pump(true));
    client.pump_done = rt.start(client.pump(false));
    return wait_for([&] {
      (void)server.node->announce_destination(*server.dest, std::nullopt);
      return client.node->get_path_clone(server.dest->bytes).has_value();
    });
  }

  double rate(std::size_t in_flight) {
    const auto key = server.node->engine()->core.node_identity().ed25519_public();
    const auto dest = *server.dest;
    DriverNode* c = &client;
    return run_rate(rt, in_flight, kEnvelopes, [c, key, dest]() -> asio::awaitable<bool> {
      auto link = c->node->connect(dest, key);
      if (!link) co_return false;
      const auto id = link->bytes;
      const bool up = co_await c->wait([&] { return c->established.erase(id) > 0; });
      if (!up) co_return false;
      auto hash = c->node->send_resource(*link, dadur_base::Bytes(kEnvelopeBytes, 0x5c));
      if (!hash) co_return false;
      const auto h = *hash;
      const bool done = co_await c->wait([&] { return c->completed.erase(h) > 0; });
      (void)c->node->close_link(*link);
      co_return done;
    });
  }

  void stop() {
    server.node->shutdown();
    client.node->shutdown();
    (void)server.node->wait_stopped(std::chrono::seconds(2));
    (void)client.node->wait_stopped(std::chrono::seconds(2));
    server.node.reset();
    client.node.reset();
    server.pump_done.wait_for(std::chrono::seconds(5));
    client.pump_done.wait_for(std::chrono::seconds(5));
  }
};

void BM_EdgeDadezaverEnvelopesVsDriver(benchmark::State& state) {
  dadur_base::log::set_filter("error");
  double edge_1 = 0, edge_8 = 0, driver_1 = 0, driver_8 = 0;
  for (auto _ : state) {
    {
      Drivers drivers;
      if (!drivers.setup()) {
        state.SkipWithError("driver nodes did not come up");
        return;
      }
      driver_1 = drivers.rate(1);
      driver_8 = drivers.rate(8);
      drivers.stop();
    }
    {
      Edges edges;
      if (!edges.setup()) {
        state.SkipWithError("edges did not come up");
        return;
      }
      auto drained = edges.drain();
      edge_1 = edges.rate(1);
      edge_8 = edges.rate(8);
      edges.stop(drained);
    }
  }
  state.counters["edge_1_env_s"] = edge_1;
  state.counters["edge_8_env_s"] = edge_8;
  state.counters["driver_1_xfer_s"] = driver_1;
  state.counters["driver_8_xfer_s"] = driver_8;
  state.counters["target_8_env_s"] = driver_8 / 2;
  state.counters["ratio_8"] = driver_8 > 0 ? edge_8 / driver_8 : 0;
  state.counters["ratio_1"] = driver_1 > 0 ? edge_1 / driver_1 : 0;
}

BENCHMARK(BM_EdgeDadezaverEnvelopesVsDriver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
