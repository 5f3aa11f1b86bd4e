// Signatures per second for the two halves of a hybrid signature: Ed25519 and ML-DSA-65, each
// signing and verifying a 256-byte message (about the size of a canonical record body), and the
// SHA-256 digests computed over such bodies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace {

using dadur_crypto::Bytes;

const Bytes kMessage(256, 0x5a);

template <typename T>
T must(std::expected<T, dadur_crypto::CryptoError> r) {
  if (!r) std::abort();
  return std::move(r).value();
}

void BM_Ed25519Sign(benchmark::State& state) {
  const auto signer = must(dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 7)));
  for (auto _ : state) benchmark::DoNotOptimize(signer.sign(kMessage));
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto signer = must(dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 7)));
  const Bytes key = must(signer.public_key()), signature = must(signer.sign(kMessage));
  const dadur_crypto::Ed25519Verifier verifier;
  for (auto _ : state) {
    auto ok = verifier.verify(key, kMessage, signature);
    if (!ok || !*ok) std::abort();
  }
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519Verify);

void BM_MlDsa65Sign(benchmark::State& state) {
  const auto signer = must(dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 7)));
  for (auto _ : state) benchmark::DoNotOptimize(signer.sign(kMessage));
  state.counters["signatures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlDsa65Sign);

void BM_MlDsa65Verify(benchmark::State& state) {
  const auto signer = must(dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 7)));
  const Bytes signature = must(signer.sign(kMessage));
  const dadur_crypto::MlDsa65Verifier verifier;
  for (auto _ : state) {
    auto ok = verifier.verify(signer.public_key_bytes(), kMessage, signature);
    if (!ok || !*ok) std::abort();
  }
  state.counters["verifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MlDsa65Verify);

void BM_MlDsa65KeyFromSeed(benchmark::State& state) {
  const Bytes seed(32, 7);
  for (auto _ : state) benchmark::DoNotOptimize(dadur_crypto::MlDsa65Signer::from_seed(seed));
}
BENCHMARK(BM_MlDsa65KeyFromSeed);

void BM_Ed25519PointDecode(benchmark::State& state) {
  const auto signer = must(dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 7)));
  for (auto _ : state) benchmark::DoNotOptimize(dadur_crypto::ed25519::point_decodes(signer.public_key_bytes()));
}
BENCHMARK(BM_Ed25519PointDecode);

// The point check's share of one verification (which runs it first), measured in one run: the
// figure is "point_check_share", the bound the 0.18 it used to cost.
void BM_Ed25519PointCheckShareOfVerify(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto signer = must(dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 7)));
  const Bytes key = must(signer.public_key()), signature = must(signer.sign(kMessage));
  const dadur_crypto::Ed25519Verifier verifier;
  clock::duration check{}, verify{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    benchmark::DoNotOptimize(dadur_crypto::ed25519::point_decodes(signer.public_key_bytes()));
    const auto t1 = clock::now();
    auto ok = verifier.verify(key, kMessage, signature);
    const auto t2 = clock::now();
    if (!ok || !*ok) std::abort();
    check += t1 - t0;
    verify += t2 - t1;
  }
  state.counters["point_check_share"] = static_cast<double>(check.count()) / static_cast<double>(verify.count());
  state.counters["bound"] = 0.18;
}
BENCHMARK(BM_Ed25519PointCheckShareOfVerify);

// SHA-256 of short inputs (a key identifier, a record body) one call at a time, and one
// incremental digest over four pieces.
void BM_Sha256(benchmark::State& state) {
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(dadur_crypto::sha256(message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(32)->Arg(256)->Arg(4096);

void BM_Sha256Incremental(benchmark::State& state) {
  dadur_crypto::Sha256 hasher;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) hasher.update(kMessage);
    benchmark::DoNotOptimize(hasher.finish());
  }
}
BENCHMARK(BM_Sha256Incremental);

}  // namespace
