// Packets a relay forwards per second through process_incoming (distinct Header2 data packets of
// 480 bytes addressed to its transport id, 10,000 paths, a warm duplicate set), next to the bare
// SHA-256 of the same packets' hashable parts, measured interleaved in the same run.
// Bound: forwarding at 30% of the bare hash rate or more.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>

#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-core/src/transport/transport.hpp"

namespace {

using namespace dadezaver_core;
using Clock = std::chrono::steady_clock;
using dadur_base::Bytes;
using Relay = transport::Transport<traits::ManualClock, memory_storage::MemoryStorage>;

transport::Hash16 dest_of(std::uint32_t i) {
  transport::Hash16 h{};
  for (int k = 0; k < 4; ++k) h[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
  h[15] = 0xD5;
  return h;
}

void BM_RelayForwarding(benchmark::State& state) {
  traits::DeterministicRandom rng(1);
  transport::TransportConfig cfg;
  cfg.enable_transport = true;
  traits::ManualClock clock(1'000'000);
  Relay relay(cfg, clock, memory_storage::MemoryStorage(), *identity::Identity::generate(rng));
  relay.interface_names = {{1, "in"}, {2, "out"}};
  constexpr std::uint32_t PATHS = 10'000;
  for (std::uint32_t i = 0; i < PATHS; ++i) {
    storage_types::PathEntry p;
    p.expires_at = UINT64_MAX;
    p.interface = 2;
    p.hops = 2;
    p.next_hop = dest_of(i ^ 0xFFFF);
    p.random_blobs.assign(4, storage_types::RandomBlob{});
    relay.storage().set_path(dest_of(i), p);
  }
  for (std::uint32_t i = 0; i < 400'000; ++i) {
    transport::Hash32 h{};
    for (int k = 0; k < 4; ++k) h[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    h[31] = 0x77;
    relay.storage().add_packet_hash(h);
  }
  constexpr int BATCH = 256;
  std::vector<Bytes> frames(BATCH, Bytes(480, 0));
  std::uint64_t serial = 0;
  double ours_ns = 0, bare_ns = 0;
  std::uint64_t count = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  for (auto _ : state) {
    for (auto& f : frames) {
      f[0] = 0x50;  // Header2, transport, single, data
      f[1] = 0;
      std::copy(relay.transport_id().begin(), relay.transport_id().end(), f.begin() + 2);
      const auto d = dest_of(static_cast<std::uint32_t>(serial % PATHS));
      std::copy(d.begin(), d.end(), f.begin() + 18);
      f[34] = 0;
      for (int k = 0; k < 8; ++k) f[35 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(serial >> (8 * k));
      ++serial;
    }
    auto t0 = Clock::now();
    for (const auto& f : frames)
      if (!relay.process_incoming(1, f)) std::abort();
    auto t1 = Clock::now();
    for (const auto& f : frames) {
      unsigned char out[32];
      unsigned int len = 0;
      const unsigned char first = f[0] & 0x0F;
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      EVP_DigestUpdate(md, &first, 1);
      EVP_DigestUpdate(md, f.data() + 18, f.size() - 18);
      EVP_DigestFinal_ex(md, out, &len);
      benchmark::DoNotOptimize(out);
    }
    auto t2 = Clock::now();
    if (relay.take_actions().size() != BATCH) std::abort();
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    count += BATCH;
  }
  EVP_MD_CTX_free(md);
  const double ours_rate = count / (ours_ns / 1e9);
  const double bare_rate = count / (bare_ns / 1e9);
  state.counters["forwarded/s"] = ours_rate;
  state.counters["bare/s"] = bare_rate;
  state.counters["ratio"] = ours_rate / bare_rate;
  state.counters["bound"] = 0.30;
}
BENCHMARK(BM_RelayForwarding)->Unit(benchmark::kMillisecond);

}  // namespace
