// Trace ingest throughput on SQLite, one thread: batches of 100 hybrid-signed traces of 10
// components each go through the whole pipeline (verification against the registered keys,
// pre-scrub hashes, the null scrubber, one Ed25519 scrub signature per component, writer
// admission, the one-transaction write and the feature write), next to the cost of the two
// signature checks alone (Ed25519 and ML-DSA-65 over the same traces' signed bytes).
//
// The breakdown cases show where the rest goes: the same batches stored as pre-verified (no
// signature checks), the scrub signatures alone (ten Ed25519 signatures per trace), and the
// pipeline's own work on both roads with a store that keeps nothing and a signer that signs
// nothing (parsing, pre-scrub hashes, envelope building, decomposition, admission, feature
// extraction; on the verifying road also the key lookups, payload canonicalisation and the
// signature checks).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/schema/trace.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/ed25519.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;

constexpr int TRACES_PER_BATCH = 100;
constexpr int COMPONENTS_PER_TRACE = 10;
constexpr int BATCHES = 8;  // distinct batches, so that every ingested row is new

const char* const EVENT_TYPES[COMPONENTS_PER_TRACE] = {
    "THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT", "LLM_CALL",
    "ASPDMA_RESULT", "TSASPDMA_RESULT",      "CONSCIENCE_RESULT", "ACTION_RESULT", "ROUND_COMPLETE"};

std::string component(int i) {
  std::string data = fmt::format(
      R"("attempt_index": 0, "step": {}, "reasoning": "the user asked for a summary of the quarterly figures; the )"
      R"(relevant context was retrieved and checked against the policy", "scores": {{"plausibility": 0.82, )"
      R"("alignment": 0.77}}, "models_used": ["model-x"])",
      i);
  if (i == 4) {
    data += R"(, "handler_name": "h", "service_name": "llm", "duration_ms": 12.5, "status": "ok", "prompt_tokens": 100)";
  }
  if (i == 8) data += R"(, "tokens_total": 1500, "cost_cents": 12, "audit_sequence_number": 7)";
  return fmt::format(R"({{"component_type": "rationale", "event_type": "{}", "timestamp": "2025-03-01T10:00:{:02}Z", )"
                     R"("data": {{{}}}}})",
                     EVENT_TYPES[i], i, data);
}

// Hybrid-signed traces, their signed bytes and signatures, written into batch bodies.
struct Fixture {
  dadur_crypto::Ed25519Signer agent_ed = *dadur_crypto::Ed25519Signer::from_seed(dadur_base::Bytes(32, 1));
  dadur_crypto::MlDsa65Signer agent_ml = *dadur_crypto::MlDsa65Signer::from_seed(dadur_base::Bytes(32, 2));
  std::vector<std::string> bodies;
  // For the bound: each trace's signed bytes and its two signatures.
  struct Signed {
    dadur_base::Bytes message, ed25519, ml_dsa_65;
  };
  std::vector<Signed> first_batch;

  Fixture() {
    dadur_base::log::set_filter("error");
    std::string components;
    for (int i = 0; i < COMPONENTS_PER_TRACE; ++i) components += (i ? ", " : "") + component(i);
    for (int b = 0; b < BATCHES; ++b) {
      std::string events;
      for (int t = 0; t < TRACES_PER_BATCH; ++t) {
        auto trace = *schema::CompleteTrace::from_json(fmt::format(
            R"({{"trace_id": "trace-{}-{}", "thought_id": "th", "task_id": "task", "agent_id_hash": "agent-hash",
            "started_at": "2025-03-01T10:00:00Z", "completed_at": "2025-03-01T10:00:30Z", "trace_level": "detailed",
            "trace_schema_version": "2.7.0", "signature": "", "signature_key_id": "agent-key", "components": [{}]}})",
            b, t, components));
        auto message = *verify::canonical::PYTHON_CANON.canonicalize_value(*verify::ed25519::signed_payload(trace));
        auto ed = *agent_ed.sign(message);
        dadur_base::Bytes bound = message;
        bound.insert(bound.end(), ed.begin(), ed.end());
        auto ml = *agent_ml.sign(bound);
        trace.signature = dadur_base::base64::encode(ed);
        trace.signature_ml_dsa_65 = dadur_base::base64::encode(ml);
        trace.pubkey_ml_dsa_65 = dadur_base::base64::encode(agent_ml.public_key_bytes());
        events += fmt::format(R"({}{{"event_type": "complete_trace", "trace_level": "detailed", "trace": {}}})", t ? "," : "",
                              trace.to_json());
        if (b == 0) first_batch.push_back({message, ed, ml});
      }
      bodies.push_back(fmt::format(
          R"({{"events": [{}], "batch_timestamp": "2025-03-01T10:01:00Z", "consent_timestamp": "2025-03-01T09:00:00Z",
          "trace_level": "detailed", "trace_schema_version": "2.7.0"}})",
          events));
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// A migrated SQLite file with the agent's key registered, and the node's signer.
class Node {
 public:
  Node() {
    std::ofstream(dir_ / "node.seed", std::ios::binary) << std::string(32, '\x07');
    signer_ = std::make_unique<signing::LocalSignerHardwareAdapter>(std::make_shared<const signing::LocalSigner>(
        *signing::LocalSigner::from_config({"node-key", dir_ / "node.seed", std::nullopt, std::nullopt})));
  }

  // A fresh database: every batch stores all its rows.
  void reset() {
    backend_.reset();
    std::filesystem::remove_all(dir_ / "db");
    std::filesystem::create_directory(dir_ / "db");
    backend_ = *store::SqliteBackend::open((dir_ / "db" / "ingest.db").string());
    (void)backend_->run_migrations();
    const auto& f = fixture();
    backend_->with_connection([&](store::sqlite::Connection& c) {
      return c.execute_batch(fmt::format(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
          "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('agent-key', '{}', '{}', 'hybrid', 'agent', 'ref', "
          "'2024-01-01T00:00:00Z', '{{}}', X'00', 'sig', 'agent-key', '2024-01-01T00:00:00Z', 'h')",
          dadur_base::base64::encode(f.agent_ed.public_key_bytes()),
          dadur_base::base64::encode(f.agent_ml.public_key_bytes())));
    });
  }

  ingest::IngestPipeline pipeline() const {
    return ingest::IngestPipeline(*backend_, verify::canonical::PYTHON_CANON, scrubber_, *signer_, "node-key");
  }
  const dadur_keyring::HardwareSigner& signer() const { return *signer_; }

 private:
  dadur_testing::TempDir dir_;
  std::unique_ptr<signing::LocalSignerHardwareAdapter> signer_;
  std::shared_ptr<store::SqliteBackend> backend_;
  scrub::NullScrubber scrubber_;
};

// A store that keeps nothing: it knows the agent's key and counts every row as inserted.
class NullStore final : public store::Backend {
 public:
  store::Result<std::optional<store::backend::RegisteredPublicKey>> lookup_public_key(std::string_view) const override {
    const auto& f = fixture();
    store::backend::RegisteredPublicKey key;
    const auto ed = f.agent_ed.public_key_bytes();
    std::copy(ed.begin(), ed.end(), key.ed25519.bytes.begin());
    key.ml_dsa_65 = f.agent_ml.public_key_bytes();
    return key;
  }
  store::Result<store::backend::PublicKeySample> sample_public_keys(std::uint64_t) const override { return {}; }
  store::Result<void> run_migrations() const override { return {}; }
  store::Result<store::backend::TraceBatchCounts> insert_trace_batch(
      const store::decompose::Decomposed& rows) const override {
    return store::backend::TraceBatchCounts{rows.events.size(), 0, rows.llm_calls.size()};
  }
  store::Result<void> update_features_batch(std::span<const store::backend::FeaturesUpdate>) const override {
    return {};
  }
};

// The node's signer with a signature that costs nothing.
class NullSigner final : public dadur_keyring::HardwareSigner {
 public:
  explicit NullSigner(const dadur_keyring::HardwareSigner& inner) : inner_(inner) {}
  dadur_keyring::ClassicalAlgorithm algorithm() const override { return inner_.algorithm(); }
  dadur_keyring::HardwareType hardware_type() const override { return inner_.hardware_type(); }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> public_key() const override { return inner_.public_key(); }
  std::expected<dadur_base::Bytes, dadur_keyring::KeyringError> sign(dadur_base::ByteView) const override {
    return dadur_base::Bytes(64, 0);
  }
  std::expected<dadur_keyring::PlatformAttestation, dadur_keyring::KeyringError> attestation() const override {
    return inner_.attestation();
  }
  std::expected<void, dadur_keyring::KeyringError> generate_key(const dadur_keyring::KeyGenParams& p) const override {
    return inner_.generate_key(p);
  }
  std::expected<bool, dadur_keyring::KeyringError> key_exists(std::string_view a) const override {
    return inner_.key_exists(a);
  }
  std::expected<void, dadur_keyring::KeyringError> delete_key(std::string_view a) const override {
    return inner_.delete_key(a);
  }
  std::string_view current_alias() const override { return inner_.current_alias(); }
  dadur_keyring::StorageDescriptor storage_descriptor() const override { return inner_.storage_descriptor(); }

 private:
  const dadur_keyring::HardwareSigner& inner_;
};

void ingest_batches(benchmark::State& state, bool pre_verified) {
  const auto& f = fixture();
  Node node;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next % BATCHES == 0) {
      state.PauseTiming();
      node.reset();
      state.ResumeTiming();
    }
    const auto body = dadur_base::as_bytes(f.bodies[next++ % BATCHES]);
    const auto pipeline = node.pipeline();
    auto r = pre_verified ? pipeline.receive_and_persist_with(body, ingest::PreVerified::by_trace_import())
                          : pipeline.receive_and_persist_with(body);
    if (!r || r->trace_events_inserted != TRACES_PER_BATCH * COMPONENTS_PER_TRACE) {
      state.SkipWithError(r ? "rows not stored" : r.error().to_string().c_str());
      break;
    }
  }
  state.counters["traces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * TRACES_PER_BATCH, benchmark::Counter::kIsRate);
}

void BM_IngestBatch(benchmark::State& state) { ingest_batches(state, false); }
void BM_IngestBatchPreVerified(benchmark::State& state) { ingest_batches(state, true); }

// The verification bound: both signature checks of every trace, nothing else.
void BM_SignatureChecksOnly(benchmark::State& state) {
  const auto& f = fixture();
  const dadur_crypto::Ed25519Verifier ed;
  const dadur_crypto::MlDsa65Verifier ml;
  for (auto _ : state) {
    for (const auto& s : f.first_batch) {
      dadur_base::Bytes bound = s.message;
      bound.insert(bound.end(), s.ed25519.begin(), s.ed25519.end());
      const bool ok = ed.verify(f.agent_ed.public_key_bytes(), s.message, s.ed25519).value_or(false) &&
                      ml.verify(f.agent_ml.public_key_bytes(), bound, s.ml_dsa_65).value_or(false);
      if (!ok) state.SkipWithError("signature did not verify");
    }
  }
  state.counters["traces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * TRACES_PER_BATCH, benchmark::Counter::kIsRate);
}

// The scrub signatures of one batch alone: one Ed25519 signature per component.
void BM_ScrubSignaturesOnly(benchmark::State& state) {
  Node node;
  const auto message = dadur_base::as_bytes(std::string(400, 'x'));
  for (auto _ : state) {
    for (int i = 0; i < TRACES_PER_BATCH * COMPONENTS_PER_TRACE; ++i) benchmark::DoNotOptimize(node.signer().sign(message));
  }
  state.counters["traces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * TRACES_PER_BATCH, benchmark::Counter::kIsRate);
}

// The pipeline's own work, without the store and without the scrub signatures.
void own_work(benchmark::State& state, bool pre_verified) {
  const auto& f = fixture();
  Node node;
  const NullStore store;
  const NullSigner signer(node.signer());
  const scrub::NullScrubber scrubber;
  const ingest::IngestPipeline pipeline(store, verify::canonical::PYTHON_CANON, scrubber, signer, "node-key");
  std::size_t next = 0;
  for (auto _ : state) {
    const auto body = dadur_base::as_bytes(f.bodies[next++ % BATCHES]);
    auto r = pre_verified ? pipeline.receive_and_persist_with(body, ingest::PreVerified::by_trace_import())
                          : pipeline.receive_and_persist_with(body);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  state.counters["traces/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * TRACES_PER_BATCH, benchmark::Counter::kIsRate);
}

void BM_OwnWorkPreVerified(benchmark::State& state) { own_work(state, true); }
void BM_OwnWorkVerifying(benchmark::State& state) { own_work(state, false); }

// Rates over wall-clock time: the store's waits for the disk count.
BENCHMARK(BM_IngestBatch)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_SignatureChecksOnly)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_IngestBatchPreVerified)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ScrubSignaturesOnly)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_OwnWorkPreVerified)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_OwnWorkVerifying)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
