// Trace ingest from Python against the pipeline it wraps, on SQLite, one thread, in the same run:
// `Engine.receive_and_persist` called by the distribution's Python (/usr/bin/python3) through the
// `dadur_persist` module, and `IngestPipeline::receive_and_persist_with` called directly, over the
// same 16 batches of 100 hybrid-signed traces of 10 components each (the ingest benchmark's
// batches, signed by an agent with pyca/cryptography). Each round stores every batch into a fresh
// database on both roads, the two alternating; the figure is the median round. Bound: the Python
// road at 95% or more of the direct one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "base/src/log.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist;

constexpr int BATCHES = 16;
constexpr int TRACES_PER_BATCH = 100;
constexpr int COMPONENTS_PER_TRACE = 10;
constexpr int ROUNDS = 5;

const std::string SCRIPT = std::string(DADUR_SOURCE_DIR) + "/bench/persist_ingest_bench.py";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One round of the direct road: a fresh database holding the agent's key, every batch through
// the pipeline; the seconds the batches took.
double direct_round(const std::filesystem::path& dir, const std::vector<std::string>& bodies,
                    const dadur_base::json::Value& keys, const dadur_keyring::HardwareSigner& signer) {
  const auto path = dir / "direct.db";
  std::filesystem::remove(path);
  std::filesystem::remove(dir / "direct.db-wal");
  std::filesystem::remove(dir / "direct.db-shm");
  auto backend = *store::SqliteBackend::open(path.string());
  if (!backend->run_migrations()) throw std::runtime_error("migrations failed");
  const auto key = fmt::format(
      "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
      "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('{}', '{}', '{}', "
      "'hybrid', 'agent', 'ref', '2024-01-01T00:00:00Z', '{{}}', X'00', 'sig', '{}', '2024-01-01T00:00:00Z', 'h')",
      *keys["key_id"].as_string(), *keys["ed25519"].as_string(), *keys["ml_dsa_65"].as_string(),
      *keys["key_id"].as_string());
  if (!backend->with_connection([&](store::sqlite::Connection& c) { return c.execute_batch(key); }))
    throw std::runtime_error("key insert failed");
  const scrub::NullScrubber scrubber;
  std::size_t inserted = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& body : bodies) {
    const ingest::IngestPipeline pipeline(*backend, verify::canonical::PYTHON_CANON, scrubber, signer, "node-key");
    auto r = pipeline.receive_and_persist_with(dadur_base::as_bytes(body));
    if (!r) throw std::runtime_error(r.error().to_string());
    inserted += r->trace_events_inserted;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  if (inserted != static_cast<std::size_t>(BATCHES * TRACES_PER_BATCH * COMPONENTS_PER_TRACE))
    throw std::runtime_error("direct road: rows not stored");
  return took.count();
}

// One round of the Python road, in a child /usr/bin/python3; the seconds its calls took.
double python_round(const dadur_testing::TempDir& dir) {
  const auto db = dir / "python.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  auto r = dadur_testing::run_process(
      {dadur_testing::system_python(), SCRIPT, "python", (dir / "batches").string(), db.string()}, {},
      {std::string("PYTHONPATH=") + DADUR_PYTHON_DIR, "DADUR_DATA_DIR=" + (dir / "data").string(),
       std::string("DADUR_SOURCE_DIR=") + DADUR_SOURCE_DIR});
  if (r.exit_code != 0) throw std::runtime_error("python road: " + r.err);
  auto out = dadur_base::json::parse(r.out);
  if (!out) throw std::runtime_error("python road printed: " + r.out);
  return *(*out)["seconds"].as_f64();
}

void BM_PythonIngestAgainstPipeline(benchmark::State& state) {
  dadur_base::log::set_filter("error");
  dadur_testing::TempDir dir;
  std::filesystem::create_directory(dir / "batches");
  std::filesystem::create_directory(dir / "data");
  const auto pyca = dadur_testing::pyca_python();
  if (pyca.empty()) {
    state.SkipWithError("no python3 with pyca/cryptography and ML-DSA-65");
    return;
  }
  auto made = dadur_testing::run_process({pyca, SCRIPT, "make", (dir / "batches").string()}, {},
                                         {std::string("DADUR_SOURCE_DIR=") + DADUR_SOURCE_DIR});
  if (made.exit_code != 0) {
    state.SkipWithError(("batches: " + made.err).c_str());
    return;
  }
  std::vector<std::string> bodies;
  for (int b = 0; b < BATCHES; ++b) bodies.push_back(read_file(dir / "batches" / fmt::format("batch-{:02}.json", b)));
  const auto keys = *dadur_base::json::parse(read_file(dir / "batches" / "keys.json"));

  std::ofstream(dir / "node.seed", std::ios::binary) << std::string(32, '\x07');
  const signing::LocalSignerHardwareAdapter signer(std::make_shared<const signing::LocalSigner>(
      *signing::LocalSigner::from_config({"node-key", dir / "node.seed", std::nullopt, std::nullopt})));

  std::vector<double> direct, python;
  try {
    for (auto _ : state) {
      for (int round = 0; round < ROUNDS; ++round) {
        direct.push_back(direct_round(dir.path(), bodies, keys, signer));
        python.push_back(python_round(dir));
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double traces = BATCHES * TRACES_PER_BATCH;
  const double direct_rate = traces / median(direct);
  const double python_rate = traces / median(python);
  state.counters["python_traces_per_s"] = python_rate;
  state.counters["direct_traces_per_s"] = direct_rate;
  state.counters["ratio"] = python_rate / direct_rate;
  state.counters["bound"] = 0.95;
}
BENCHMARK(BM_PythonIngestAgainstPipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
