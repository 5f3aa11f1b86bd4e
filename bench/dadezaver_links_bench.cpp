// Resource throughput over a link between two node engines in one process: from send_resource
// to the sender's ResourceCompleted, 8 MiB of incompressible data with compression off, every
// packet handed straight to the other engine. Next to it, in the same run and interleaved, the
// bare encrypt_token rate of the same 8 MiB. Bounds: the transfer reaches at least 12% of the
// bare rate at MTU 500 and 20% at MTU 8,192.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <variant>

#include "dadezaver-core/src/crypto/token.hpp"
#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/node/builder.hpp"
#include "dadezaver-core/src/node/core.hpp"

namespace {

using namespace dadezaver_core;
using Clock = std::chrono::steady_clock;

traits::SystemRandom system_random() {
  auto r = traits::SystemRandom::create();
  if (!r) std::abort();
  return *r;
}

// Two engines joined by one in-memory wire, interface 1 on each side.
struct Pair {
  traits::ManualClock clock{1'000};
  std::unique_ptr<node::NodeCore> n[2];
  std::deque<std::pair<int, dadur_base::Bytes>> wire;
  link::LinkId id;
  bool sender_done = false;

  explicit Pair(std::uint32_t mtu) {
    for (auto& e : n) {
      node::NodeCoreBuilder b;
      auto rng = system_random();
      b.identity(*identity::Identity::generate(rng));
      b.max_incoming_resource_size = 64ull << 20;
      e = std::make_unique<node::NodeCore>(b.build(system_random(), clock, memory_storage::MemoryStorage{}));
      e->set_interface_hw_mtu(1, mtu);
    }
    auto rng = system_random();
    auto did = *identity::Identity::generate(rng);
    const auto key = did.ed25519_public();
    auto d = *destination::Destination::create(std::move(did), destination::Direction::In,
                                               packet::DestinationType::Single, "bench", {"links"});
    d.set_accepts_links(true);
    const auto hash = d.hash;
    n[1]->register_destination(std::move(d));
    storage_types::PathEntry path;
    path.interface = 1;
    path.hops = 1;
    path.expires_at = UINT64_MAX;
    n[0]->storage().set_path(hash.bytes, path);
    auto c = n[0]->connect(hash, key);
    id = c.link_id;
    take(0, std::move(c.output));
    take(1, *n[1]->accept_link(id));
    n[1]->links.at(id).resource_strategy = 1;
    if (n[0]->link(id)->state != link::LinkState::Active || n[0]->link(id)->mtu != mtu) std::abort();
  }

  void take(int from, transport::TickOutput out) {
    for (auto& e : out.events)
      if (auto* c = std::get_if<node::event::ResourceCompleted>(&e); c && c->is_sender) sender_done = true;
    for (auto& a : out.actions) {
      if (auto* s = std::get_if<transport::Action::SendPacket>(&a.value)) wire.emplace_back(1 - from, std::move(s->data));
      if (auto* b = std::get_if<transport::Action::Broadcast>(&a.value)) wire.emplace_back(1 - from, std::move(b->data));
    }
    while (!wire.empty()) {
      auto [to, frame] = std::move(wire.front());
      wire.pop_front();
      take(to, n[to]->handle_packet(1, frame));
    }
  }

  double start_seconds = 0;  // spent in send_resource itself
  int stalls = 0;            // timer rounds the transfer needed

  double transfer_seconds(const dadur_base::Bytes& data) {
    sender_done = false;
    const auto t0 = Clock::now();
    auto sent = n[0]->send_resource(id, data, std::nullopt, false);
    if (!sent) std::abort();
    start_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    take(0, std::move(sent->output));
    while (!sender_done) {  // windows stalled on time-outs: let the clock run
      ++stalls;
      clock.advance(100);
      take(0, n[0]->handle_timeout());
      take(1, n[1]->handle_timeout());
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_ResourceThroughput(benchmark::State& state) {
  const auto mtu = static_cast<std::uint32_t>(state.range(0));
  const double bound = mtu >= 8192 ? 0.20 : 0.12;
  Pair pair(mtu);
  dadur_base::Bytes data(8u << 20);
  auto rng = system_random();
  rng.fill(data);
  std::array<std::uint8_t, 64> key{};
  rng.fill(key);
  std::array<std::uint8_t, 16> iv{};
  dadur_base::Bytes token(crypto::token::token_len(data.size()));
  double transfer = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rng.fill(iv);
    if (!crypto::token::encrypt_token(key, iv, data, token)) std::abort();
    bare += std::chrono::duration<double>(Clock::now() - t0).count();
    transfer += pair.transfer_seconds(data);
  }
  const double mib = static_cast<double>(data.size()) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["transfer_MiB_s"] = mib / transfer;
  state.counters["encrypt_token_MiB_s"] = mib / bare;
  state.counters["ratio"] = bare / transfer;
  state.counters["bound"] = bound;
  state.counters["send_resource_share"] = pair.start_seconds / transfer;
  state.counters["timer_rounds"] = pair.stalls;
  state.counters["meets_bound"] = bare / transfer >= bound ? 1 : 0;
}
BENCHMARK(BM_ResourceThroughput)->Arg(500)->Arg(8192)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
