// The envelope reader next to the bounds it is held to, each measured in the same run:
//   - envelope_from_bytes on a 1 MiB body reads at least 80% of the JSON layer's validate
//     throughput over the same bytes;
//   - for a 4 KiB body, the receive-side JSON work (read, value form, signing bytes) takes at
//     most 30% of the hybrid (Ed25519 + ML-DSA-65) verification of those bytes.
#include <algorithm>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/src/base64.hpp"
#include "base/src/json/parse.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-keyring/src/software.hpp"
#include "edge/identity.hpp"
#include "edge/messages.hpp"
#include "persist/verify/hybrid.hpp"

namespace {

using namespace dadur_edge;

std::string body_of_size(std::size_t target) {
  std::string body = "{\"items\":[";
  for (int i = 0; body.size() < target; ++i) {
    if (i) body += ",";
    body += "{\"id\":" + std::to_string(i) + ",\"text\":\"caf\xc3\xa9 sample text with \\\"quotes\\\"\",\"v\":[1,2.5,-3,true,null]}";
  }
  return body + "]}";
}

std::shared_ptr<LocalSigner> signer() {
  auto ed = dadur_keyring::Ed25519SoftwareSigner::from_bytes(dadur_base::Bytes(32, 7), "bench").value();
  auto pq = dadur_keyring::MlDsa65SoftwareSigner::from_seed_bytes(dadur_base::Bytes(32, 8), "bench-pqc").value();
  return std::make_shared<LocalSigner>("bench", std::make_shared<dadur_keyring::Ed25519SoftwareSigner>(std::move(ed)),
                                       std::make_shared<dadur_keyring::MlDsa65SoftwareSigner>(std::move(pq)));
}

// The best of several timed rounds (the machine is shared; the best round is the least disturbed).
template <class F>
double seconds_per_call(F f, int calls) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls);
  }
  return best;
}

void BM_EnvelopeReadVsValidate_1MiB(benchmark::State& state) {
  auto env = identity::build_envelope_from_text(messages::MessageType::InlineText, "a", "b", body_of_size(1 << 20),
                                                std::nullopt)
                 .value();
  auto text = messages::envelope_to_text(env);
  double read_s = 0, validate_s = 0;
  for (auto _ : state) {
    read_s = seconds_per_call([&] { benchmark::DoNotOptimize(messages::envelope_from_text(text)); }, 5);
    validate_s = seconds_per_call([&] { benchmark::DoNotOptimize(dadur_base::json::validate(text)); }, 5);
  }
  double mb = static_cast<double>(text.size()) / 1e6;
  state.counters["read_MBps"] = mb / read_s;
  state.counters["validate_MBps"] = mb / validate_s;
  state.counters["ratio"] = validate_s / read_s;
  state.counters["bound_min_ratio"] = 0.8;
}

void BM_ReceiveJsonVsHybridVerify_4KiB(benchmark::State& state) {
  auto s = signer();
  auto env = identity::build_envelope_from_text(messages::MessageType::InlineText, "bench", "b", body_of_size(4096),
                                                std::nullopt)
                 .value();
  (void)identity::sign_envelope(*s, env);
  auto text = messages::envelope_to_text(env);
  auto ed_b64 = dadur_base::base64::encode(s->classical()->public_key().value());
  auto pq_b64 = dadur_base::base64::encode(s->pqc()->public_key().value());
  auto signing = identity::envelope_signing_bytes(env).value();
  double json_s = 0, verify_s = 0;
  for (auto _ : state) {
    json_s = seconds_per_call(
        [&] {
          auto e = messages::envelope_from_text(text);
          benchmark::DoNotOptimize(identity::envelope_signing_bytes(*e));
        },
        200);
    verify_s = seconds_per_call(
        [&] {
          benchmark::DoNotOptimize(dadur_persist::verify::hybrid::verify_hybrid(
              signing, env.signature, std::optional<std::string_view>(*env.signature_pqc), ed_b64,
              std::optional<std::string_view>(pq_b64), dadur_persist::verify::hybrid::HybridPolicy::strict(),
              std::nullopt));
        },
        200);
  }
  state.counters["json_us"] = json_s * 1e6;
  state.counters["verify_us"] = verify_s * 1e6;
  state.counters["ratio"] = json_s / verify_s;
  state.counters["bound_max_ratio"] = 0.3;
}

BENCHMARK(BM_EnvelopeReadVsValidate_1MiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveJsonVsHybridVerify_4KiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
