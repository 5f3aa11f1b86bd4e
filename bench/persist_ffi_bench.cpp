// Two methods of the Python engine against the store call they wrap, in the same run, each with
// its bound of 70% or more and a reading with 8 Python threads at once (reported, no bound):
//
// `Engine.cache_usage_bytes()` from Python (usability guard, singleton lock, interpreter lock
// released, hand-off to the engine's runtime) against the facade's `federation_blob_bytes` called
// directly, over 1,000 blob rows of one SQLite file, in the same run; bound: 70% or more. Also
// the Python road with 8 Python threads calling at once (reported, no bound).
//
// `Engine.blackhole_record_hit(identity_hash)` from Python against the deny-list store's
// `blackhole_record_hit` called directly on the engine's back end, over the same 64 rules of one
// SQLite file (one hit per call, the rules taken in turn).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pybind11/embed.h>

#include "persist/engine/blackhole_store.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/ffi/engine.hpp"
#include "persist/ffi/module.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace py = pybind11;

constexpr const char* kThreadsScript = R"PY(
import threading, time
def _worker(n):
    for _ in range(n):
        call()
def run_threads(threads, n):
    ts = [threading.Thread(target=_worker, args=(n,)) for _ in range(threads)]
    t0 = time.perf_counter()
    for t in ts: t.start()
    for t in ts: t.join()
    return threads * n / (time.perf_counter() - t0)
)PY";

// This extension's module in the process's one embedded interpreter (the module's classes are
// made once per process, so both benchmarks share it; it lives until the process ends), and one
// engine on a SQLite file of its own temporary directory.
struct EmbeddedEngine {
  static py::module_& shared_module() {
    static auto* interpreter = new py::scoped_interpreter;
    static auto* module = [] {
      auto* m = new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("bench_persist")));
      dadur_persist::ffi::register_module(*m);
      return m;
    }();
    (void)interpreter;
    return *module;
  }
  EmbeddedEngine() {
    ::setenv("DADUR_DATA_DIR", dir.path().c_str(), 1);
    ::setenv("DADUR_PERSIST_KEYRING_PATH_OK", "1", 1);
    engine = module.attr("Engine")("sqlite:///" + path, "node", py::arg("replication_sweeper_enabled") = false);
  }
  dadur_testing::TempDir dir;
  std::string path = (dir / "bench.db").string();
  py::module_& module = shared_module();
  py::object engine;
};

// The two roads' rates, their ratio next to the bound, and the threaded reading.
void report(benchmark::State& state, double python_rate, double direct_rate, double threaded_rate) {
  state.counters["python_calls_per_s"] = python_rate;
  state.counters["direct_calls_per_s"] = direct_rate;
  state.counters["ratio"] = python_rate / direct_rate;
  state.counters["bound"] = 0.70;
  state.counters["python_8_threads_calls_per_s"] = threaded_rate;
}

void seed_blobs(const std::string& path, int rows) {
  std::string sql = "BEGIN;\n";
  for (int i = 0; i < rows; ++i) {
    sql += fmt::format(
        "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, access_count, "
        "last_accessed_at) VALUES (X'{:064x}', 'inline', X'00', {}, 1, '2026-01-01T00:00:00Z');\n",
        i + 1, 1000 + i);
  }
  sql += "COMMIT;\n";
  auto r = dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", path}, sql);
  if (r.exit_code != 0) throw std::runtime_error("seed: " + r.err);
}

void BM_CacheUsageBytes(benchmark::State& state) {
  EmbeddedEngine embedded;
  const std::string& path = embedded.path;
  py::module_& m = embedded.module;
  py::object& engine = embedded.engine;
  seed_blobs(path, 1000);

  // The direct road: the facade the method wraps, awaited on a private io_context per call.
  const auto& handle = engine.cast<const dadur_persist::ffi::PyEngine&>();
  const auto facade = handle.facade();
  std::uint64_t direct_total = 0;
  constexpr int kDirect = 2000;
  const auto d0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kDirect; ++i) {
    auto total = dadur_persist::engine::testing::run(facade.federation_blob_bytes());
    direct_total = total.value_or(0);
  }
  const std::chrono::duration<double> direct_took = std::chrono::steady_clock::now() - d0;
  const double direct_rate = kDirect / direct_took.count();

  // The Python road, one thread.
  py::object call = engine.attr("cache_usage_bytes");
  std::uint64_t python_total = 0;
  const auto p0 = std::chrono::steady_clock::now();
  for (auto _ : state) python_total = call().cast<std::uint64_t>();
  const std::chrono::duration<double> python_took = std::chrono::steady_clock::now() - p0;
  const double python_rate = state.iterations() / python_took.count();
  if (python_total != direct_total) state.SkipWithError("the two roads disagree");

  // The Python road, 8 threads at once.
  py::dict scope;
  scope["call"] = call;
  py::exec(kThreadsScript, scope);
  const double threaded_rate = scope["run_threads"](8, 250).cast<double>();

  engine.attr("close")();
  m.attr("reset_engine")();
  report(state, python_rate, direct_rate, threaded_rate);
}
BENCHMARK(BM_CacheUsageBytes)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_BlackholeRecordHit(benchmark::State& state) {
  EmbeddedEngine embedded;
  py::module_& m = embedded.module;
  py::object& engine = embedded.engine;

  constexpr int kRules = 64;
  std::vector<std::string> ids;
  std::vector<py::bytes> py_ids;
  py::object upsert = engine.attr("blackhole_upsert");
  for (int i = 0; i < kRules; ++i) {
    std::string id(16, '\0');
    for (int b = 0; b < 4; ++b) id[static_cast<std::size_t>(b)] = static_cast<char>((i >> (8 * b)) & 0xff);
    id[15] = 'h';
    ids.push_back(id);
    py_ids.emplace_back(id);
    upsert(py_ids.back(), py::none(), "bench");
  }

  // The direct road: the store operation the method runs, on the engine's back end.
  const auto& handle = engine.cast<const dadur_persist::ffi::PyEngine&>();
  constexpr int kDirect = 20000;
  const auto d0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kDirect; ++i) {
    const auto& id = ids[static_cast<std::size_t>(i % kRules)];
    auto hit = dadur_persist::engine::blackhole_store::blackhole_record_hit(
        handle.backend, dadur_base::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    if (!hit) state.SkipWithError("direct hit failed");
  }
  const std::chrono::duration<double> direct_took = std::chrono::steady_clock::now() - d0;
  const double direct_rate = kDirect / direct_took.count();

  // The Python road, one thread.
  py::object hit = engine.attr("blackhole_record_hit");
  std::size_t turn = 0;
  const auto p0 = std::chrono::steady_clock::now();
  for (auto _ : state) hit(py_ids[turn++ % kRules]);
  const std::chrono::duration<double> python_took = std::chrono::steady_clock::now() - p0;
  const double python_rate = state.iterations() / python_took.count();

  // The Python road, 8 threads at once, all on one rule.
  py::dict scope;
  scope["call"] = py::eval("lambda h, f: (lambda: h(f))")(hit, py_ids.front());
  py::exec(kThreadsScript, scope);
  const double threaded_rate = scope["run_threads"](8, 2500).cast<double>();

  // Every hit of the three roads was counted.
  const auto listed = py::module_::import("json").attr("loads")(engine.attr("blackhole_list_json")());
  std::int64_t hits = 0;
  for (const auto& rule : listed) hits += rule["hits"].cast<std::int64_t>();
  if (hits != kDirect + static_cast<std::int64_t>(state.iterations()) + 8 * 2500) state.SkipWithError("hits lost");

  engine.attr("close")();
  m.attr("reset_engine")();
  report(state, python_rate, direct_rate, threaded_rate);
}
BENCHMARK(BM_BlackholeRecordHit)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
