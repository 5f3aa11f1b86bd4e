#include <benchmark/benchmark.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"

static void BM_Base64Decode(benchmark::State& state) {
  dadur_base::Bytes data(static_cast<std::size_t>(state.range(0)), 0xA5);
  auto text = dadur_base::base64::encode(data);
  for (auto _ : state) benchmark::DoNotOptimize(dadur_base::base64::decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(3309)->Arg(1 << 20);

static void BM_HexEncode(benchmark::State& state) {
  dadur_base::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(dadur_base::hex::encode(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HexEncode)->Arg(32)->Arg(1 << 20);
