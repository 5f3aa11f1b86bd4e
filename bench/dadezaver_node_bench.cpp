// Data packets for a registered single destination through the node engine's handle_packet
// (intake, decryption, PacketReceived, the deadline walk) with 1 and with 1,000 idle established
// links in the engine, next to the bare Destination::decrypt of the same packets, measured
// interleaved in the same run. Bound: with 1,000 links, 70% of the bare rate or more.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/node/builder.hpp"
#include "dadezaver-core/src/node/core.hpp"
#include "testing/src/mesh_harness.hpp"

namespace {

using namespace dadezaver_core;
using Clock = std::chrono::steady_clock;
using dadur_base::Bytes;

constexpr int BATCH = 256;
constexpr int ITERATIONS = 16;

identity::Identity make_identity(std::uint8_t seed) {
  traits::DeterministicRandom rng(seed);
  return *identity::Identity::generate(rng);
}

void BM_NodeDataPackets(benchmark::State& state) {
  const auto idle_links = static_cast<std::size_t>(state.range(0));
  traits::ManualClock clock(5'000'000);
  node::NodeCore node =
      node::NodeCoreBuilder{}.build(traits::DeterministicRandom(1), clock, memory_storage::MemoryStorage());
  const auto id = make_identity(3);
  auto dest = *destination::Destination::create(id, destination::Direction::In, packet::DestinationType::Single,
                                                "bench", {"data"});
  const auto hash = dest.hash;
  // The same destination, outside the engine, for the bare decryption.
  auto bare = *destination::Destination::create(id, destination::Direction::In, packet::DestinationType::Single,
                                                "bench", {"data"});
  node.register_destination(std::move(dest));

  traits::DeterministicRandom link_rng(9);
  for (std::size_t i = 0; i < idle_links; ++i) {
    link::Hash16 d{};
    d[0] = static_cast<std::uint8_t>(i);
    d[1] = static_cast<std::uint8_t>(i >> 8);
    auto l = *link::Link::new_outgoing(d, link_rng);
    (void)l.build_link_request_packet(std::nullopt);
    l.state = link::LinkState::Active;
    l.phase = link::LinkPhase::established();
    l.rtt_confirmed = true;
    l.established_at_s = 5'000;
    l.last_inbound_s = 5'000;
    const auto lid = l.link_id;
    node.transport.local_destinations.insert(lid.bytes);
    node.links.emplace(lid, std::move(l));
  }

  // Distinct packets (the duplicate filter would drop repeats): one pool for the whole run.
  auto rng = *traits::SystemRandom::create();
  const Bytes plaintext(400, 0x42);
  std::vector<Bytes> frames;
  frames.reserve(BATCH * ITERATIONS);
  for (int i = 0; i < BATCH * ITERATIONS; ++i)
    frames.push_back(dadur_testing::mesh::data_packet(hash.bytes, dadur_testing::mesh::encrypt_for(id, plaintext, rng)));

  double ours_ns = 0, bare_ns = 0;
  std::uint64_t count = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t first = next;
    next += BATCH;
    auto t0 = Clock::now();
    std::size_t delivered = 0;
    for (std::size_t i = first; i < next; ++i) delivered += node.handle_packet(1, frames[i]).events.size();
    auto t1 = Clock::now();
    for (std::size_t i = first; i < next; ++i) {
      auto r = bare.decrypt(dadur_base::ByteView(frames[i]).subspan(19));
      if (!r) {
        std::fprintf(stderr, "bare decryption failed\n");
        std::abort();
      }
      benchmark::DoNotOptimize(r);
    }
    auto t2 = Clock::now();
    if (delivered != BATCH) {
      std::fprintf(stderr, "delivered %zu of %d\n", delivered, BATCH);
      std::abort();
    }
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    count += BATCH;
  }
  const double ours_rate = count / (ours_ns / 1e9);
  const double bare_rate = count / (bare_ns / 1e9);
  state.counters["handled/s"] = ours_rate;
  state.counters["bare/s"] = bare_rate;
  state.counters["ratio"] = ours_rate / bare_rate;
  state.counters["bound"] = 0.70;
}
BENCHMARK(BM_NodeDataPackets)->Arg(1)->Arg(1000)->Iterations(ITERATIONS)->Unit(benchmark::kMillisecond);

}  // namespace
