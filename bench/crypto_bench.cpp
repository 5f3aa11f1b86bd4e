// Signatures per second for the two halves of a hybrid signature: Ed25519 and ML-DSA-65, each
// signing and verifying a 256-byte message (about the size of a canonical record body).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"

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

}  // namespace
