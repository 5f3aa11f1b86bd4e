// The engine's two bounds, each measured against its baseline in the same run:
//   1. emit_attestation_self per second on a SQLite file, against sign_hybrid + verify_hybrid of
//      the same bytes (the store verifies each row it keeps); bound: 80% or more.
//   2. serve_blob_to_peer of a 64 KiB inline blob at tier normal, against get_blob alone; bound:
//      90% or more.
#include <chrono>

#include <benchmark/benchmark.h>

#include "base/src/base64.hpp"
#include "persist/engine/blob_store.hpp"
#include "persist/store/async.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid.hpp"

namespace {

using namespace dadur_persist::engine;
using namespace dadur_persist::engine::testing;
namespace json = dadur_base::json;

template <typename F>
double per_second(int n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n / took.count();
}

void BM_EmitAttestationSelf(benchmark::State& state) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite:///" + (dir / "bench.db").string(), dir.path());
  register_self(engine);
  const auto& local = *engine.local_signer();
  const std::string ed_pub = local.public_key_b64();
  const std::string ml_pub = **local.pqc_public_key_b64();
  auto envelope = [](int i) { return json::Value(json::Object{{"kind", "capacity"}, {"n", i}}); };
  auto sign_verify = [&](int i) {
    auto bytes = dadur_persist::verify::canonical::vuv_produce_canonicalize(envelope(i));
    auto sig = local.sign_hybrid(*bytes);
    auto ok = dadur_persist::verify::hybrid::verify_hybrid(
        *bytes, dadur_base::base64::encode(sig->classical.signature), dadur_base::base64::encode(sig->pqc.signature),
        ed_pub, ml_pub, dadur_persist::verify::hybrid::HybridPolicy::strict(), std::nullopt);
    benchmark::DoNotOptimize(ok);
  };
  // The baseline runs in blocks between the emission's blocks, so both see the same machine load
  // (the shared build machine's load swings within seconds).
  constexpr int block = 10;
  int i = 0;
  int baseline_runs = 0;
  std::chrono::duration<double> baseline_took{0};
  std::chrono::duration<double> took{0};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto id = run(engine.emit_attestation_self(
        dadur_persist::federation::types::EmitAttestationInput::with_envelope("capacity:v1", envelope(++i))));
    if (!id) state.SkipWithError(id.error().to_string().c_str());
    if (i % block == 0) {
      state.PauseTiming();
      const auto now = std::chrono::steady_clock::now();
      took += now - start;
      for (int k = 0; k < block; ++k) sign_verify(i * 2 + k);
      baseline_runs += block;
      start = std::chrono::steady_clock::now();
      baseline_took += start - now;
      state.ResumeTiming();
    }
  }
  took += std::chrono::steady_clock::now() - start;
  const double baseline = baseline_runs / baseline_took.count();
  const double rate = state.iterations() / took.count();
  state.counters["emits_per_s"] = rate;
  state.counters["sign_verify_per_s"] = baseline;
  state.counters["ratio"] = rate / baseline;
  state.counters["bound"] = 0.80;
}
BENCHMARK(BM_EmitAttestationSelf)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ServeBlobToPeer(benchmark::State& state) {
  dadur_testing::TempDir dir;
  auto engine = node_engine("sqlite:///" + (dir / "bench.db").string(), dir.path());
  dadur_persist::federation::blobs::Sha256 sha{};
  sha.fill(0x42);
  (void)blob_store::put_inline_blob(engine.backend(), sha, dadur_base::Bytes(64 * 1024, 7));
  const double baseline = per_second(2000, [&](int) {
    auto body = run([&]() -> Task<int> {
      auto b = co_await dadur_persist::store::run_blocking(blocking_pool(),
                                                           [&] { return blob_store::get_blob(engine.backend(), sha); });
      benchmark::DoNotOptimize(b);
      co_return 0;
    }());
    benchmark::DoNotOptimize(body);
  });
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto body = run(engine.serve_blob_to_peer(sha, "peer"));
    if (!body) state.SkipWithError(body.error().to_string().c_str());
    benchmark::DoNotOptimize(body);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double rate = state.iterations() / took.count();
  state.counters["serves_per_s"] = rate;
  state.counters["get_blob_per_s"] = baseline;
  state.counters["ratio"] = rate / baseline;
  state.counters["bound"] = 0.90;
}
BENCHMARK(BM_ServeBlobToPeer)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
