// Trace ingest from Python against the pipeline it wraps, on SQLite, one thread, in the same run:
// `Engine.receive_and_persist` called by the distribution's Python (/usr/bin/python3) through the
// `dadur_persist` module, and `IngestPipeline::receive_and_persist_with` called directly, over the
// same 16 batches of 100 hybrid-signed traces of 10 components each (the ingest benchmark's
// batches, signed by an agent with pyca/cryptography). Each round stores every batch into a fresh
// database on both roads, the two alternating; the figure is the median round. Bound: the Python
// road at 95% or more of the direct one.
//
// Like with like: both roads run all their rounds in one long-lived process each (the Python road
// in one child that serves every round, the direct road in this one), after one untimed warm-up
// round each, so neither times a fresh process's start-up (its heap's first page faults); both
// take the pipeline's worker pool from the same setting, set here to none (one thread).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"
#include "base/src/log.hpp"
#include "persist/ingest/ingest.hpp"
#include "persist/ingest/worker_pool.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/signing/hardware_adapter.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/verify/canonical.hpp"
#include "testing/src/testing.hpp"

extern char** environ;

namespace {

using namespace dadur_persist;

constexpr int BATCHES = 16;
constexpr int TRACES_PER_BATCH = 100;
constexpr int COMPONENTS_PER_TRACE = 10;
constexpr int ROUNDS = 9;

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
    ingest::IngestPipeline pipeline(*backend, verify::canonical::PYTHON_CANON, scrubber, signer, "node-key");
    pipeline.set_worker_pool(ingest::WorkerPool::from_env());  // as the engine does
    auto r = pipeline.receive_and_persist_with(dadur_base::as_bytes(body));
    if (!r) throw std::runtime_error(r.error().to_string());
    inserted += r->trace_events_inserted;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  if (inserted != static_cast<std::size_t>(BATCHES * TRACES_PER_BATCH * COMPONENTS_PER_TRACE))
    throw std::runtime_error("direct road: rows not stored");
  return took.count();
}

// The Python road: one /usr/bin/python3 child serving every round. Each round writes the path
// of a fresh database on the child's stdin and reads back one JSON line with the seconds its
// `Engine.receive_and_persist` calls took; the child's stderr goes to a file.
class PythonRoad {
 public:
  explicit PythonRoad(const dadur_testing::TempDir& dir) : dir_(dir.path()), log_(dir / "python-road.log") {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = {dadur_testing::system_python(), SCRIPT, "serve", (dir_ / "batches").string()};
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string("PYTHONPATH=") + DADUR_PYTHON_DIR);
    env_store.push_back("DADUR_DATA_DIR=" + (dir_ / "data").string());
    env_store.push_back(std::string("DADUR_SOURCE_DIR=") + DADUR_SOURCE_DIR);
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("python road: spawn failed: ") + std::strerror(rc));
    }
  }
  PythonRoad(const PythonRoad&) = delete;
  PythonRoad& operator=(const PythonRoad&) = delete;
  ~PythonRoad() {
    if (to_child_ >= 0) close(to_child_);  // end of input: the child leaves its loop
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // One round on a fresh database; the seconds the calls took.
  double round() {
    const auto db = dir_ / "python.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
    const std::string line = db.string() + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write failed");
    std::string reply;
    char c = 0;
    for (;;) {
      const ssize_t n = read(from_child_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("the child ended");
      if (c == '\n') break;
      reply += c;
    }
    auto out = dadur_base::json::parse(reply);
    if (!out) fail("printed: " + reply);
    return *(*out)["seconds"].as_f64();
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("python road: " + what + "; its stderr: " + read_file(log_));
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

void BM_PythonIngestAgainstPipeline(benchmark::State& state) {
  dadur_base::log::set_filter("error");
  // One thread on both roads: the pipeline's worker pool setting, read by both (the Python child
  // inherits it), names none.
  setenv("DADUR_PERSIST_INGEST_THREADS", "1", 1);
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
    PythonRoad python_road(dir);
    // Untimed warm-up rounds: each road's process reaches its steady state (heap, code, caches).
    direct_round(dir.path(), bodies, keys, signer);
    python_road.round();
    for (auto _ : state) {
      for (int round = 0; round < ROUNDS; ++round) {
        direct.push_back(direct_round(dir.path(), bodies, keys, signer));
        python.push_back(python_road.round());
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
