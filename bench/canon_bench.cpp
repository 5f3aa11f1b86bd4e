// Canonical forms and admission: the Python-dump and RFC 8785 bytes of a trace's signed payload,
// a trace's full hybrid check, and the fountain gate over a manifest with its symbols.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "persist/fountain/admit.hpp"
#include "persist/schema/trace.hpp"
#include "persist/verify/ed25519.hpp"

namespace {

namespace ed = dadur_persist::verify::ed25519;
namespace canonical = dadur_persist::verify::canonical;
using dadur_base::Bytes;

template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) std::abort();
  return std::move(r).value();
}

std::string b64(const Bytes& b) { return dadur_base::base64::encode(b); }

// A "2.7.9" trace of 20 components, each with about 600 bytes of mixed text in its data.
dadur_persist::schema::CompleteTrace sample_trace() {
  std::string components;
  for (int i = 0; i < 20; ++i) {
    if (i) components += ",";
    components += R"({"component_type":"rationale","event_type":"DMA_RESULTS","timestamp":"2025-03-01T10:00:00.)" +
                  std::to_string(100 + i) +
                  R"(Z","data":{"text":")" + std::string(400, 'x') +
                  R"( caf\u00e9 \ud83d\ude00 \"q\"","scores":[0.25,1.5,-3],"nested":{"b":true,"a":null,"k":)" +
                  std::to_string(i) + "}}}";
  }
  const std::string text =
      R"({"trace_id":"tr-1","thought_id":"th-1","task_id":"task-1","agent_id_hash":"agent-h",)"
      R"("started_at":"2025-03-01T10:00:00Z","completed_at":"2025-03-01T10:00:01Z","trace_level":"full_traces",)"
      R"("trace_schema_version":"2.7.9","components":[)" +
      components +
      R"(],"deployment_profile":{"agent_role":"a","agent_template":"t","deployment_domain":"d","deployment_type":"c",)"
      R"("deployment_trust_mode":"s"},"signature":"","signature_key_id":"k"})";
  return must(dadur_persist::schema::CompleteTrace::from_json(text));
}

// Bytes per second of one canonical form of the trace's signed payload.
void canonicalize_payload(benchmark::State& state, const canonical::Canonicalizer& canon) {
  const auto trace = sample_trace();
  const auto payload = must(ed::signed_payload(trace));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = must(canon.canonicalize_value(payload));
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(canonicalize_payload, python_dump, canonical::PYTHON_CANON);
BENCHMARK_CAPTURE(canonicalize_payload, rfc8785, canonical::JCS_CANON);

void BM_VerifyTraceHybrid(benchmark::State& state) {
  auto trace = sample_trace();
  const auto edk = must(dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 1)));
  const auto mlk = must(dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 2)));
  const Bytes message = must(canonical::PYTHON_CANON.canonicalize_value(must(ed::signed_payload(trace))));
  const Bytes ed_sig = must(edk.sign(message));
  Bytes bound = message;
  bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
  trace.signature = b64(ed_sig);
  trace.signature_ml_dsa_65 = b64(must(mlk.sign(bound)));
  trace.pubkey_ml_dsa_65 = b64(must(mlk.public_key()));
  const std::string ed_pub = b64(must(edk.public_key()));
  const auto policy = dadur_persist::verify::hybrid::HybridPolicy::strict();
  for (auto _ : state) {
    if (!ed::verify_trace_hybrid(trace, canonical::PYTHON_CANON, ed_pub, policy, *trace.pubkey_ml_dsa_65)) std::abort();
  }
  state.counters["traces/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyTraceHybrid);

class NoKeys : public dadur_persist::verify::key_directory::KeyDirectory {
 public:
  std::expected<std::optional<dadur_persist::verify::key_directory::KeyRecord>,
                dadur_persist::verify::key_directory::DirectoryError>
  lookup_public_key(std::string_view) const override {
    return std::nullopt;
  }
};

// A manifest of 48 + 16 symbols of 1 KiB, all offered.
void BM_FountainAdmit(benchmark::State& state) {
  namespace admit = dadur_persist::fountain::admit;
  const auto edk = must(dadur_crypto::Ed25519Signer::from_seed(Bytes(32, 1)));
  const auto mlk = must(dadur_crypto::MlDsa65Signer::from_seed(Bytes(32, 2)));
  admit::FountainManifestV1 m;
  m.content_id = "c";
  m.corpus_kind = "notes";
  m.n_source = 48;
  m.k_repair = 16;
  m.symbol_size = 1024;
  m.original_content_length = 48 * 1024;
  m.min_viable_symbols = 48;
  std::vector<admit::FountainSymbolV1> symbols;
  for (std::uint32_t i = 0; i < 64; ++i) {
    symbols.push_back({"c", i, 0, Bytes(1024, static_cast<std::uint8_t>(i))});
    m.symbol_hashes.push_back(admit::symbol_sha256_hex(symbols.back().symbol_bytes));
  }
  m.envelope = dadur_base::json::Object{{"pubkey_ed25519", b64(must(edk.public_key()))},
                                        {"pubkey_ml_dsa_65", b64(must(mlk.public_key()))}};
  const Bytes message = must(m.canonical_bytes());
  const Bytes ed_sig = must(edk.sign(message));
  Bytes bound = message;
  bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
  m.signature = b64(ed_sig);
  m.signature_ml_dsa_65 = b64(must(mlk.sign(bound)));
  const NoKeys directory;
  for (auto _ : state) {
    if (!admit::check_admission_via_envelope(m, symbols, directory)) std::abort();
  }
  state.counters["manifests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FountainAdmit);

}  // namespace
