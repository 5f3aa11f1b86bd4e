// `Engine.cache_usage_bytes()` from Python (usability guard, singleton lock, interpreter lock
// released, hand-off to the engine's runtime) against the facade's `federation_blob_bytes` called
// directly, over 1,000 blob rows of one SQLite file, in the same run; bound: 70% or more. Also
// the Python road with 8 Python threads calling at once (reported, no bound).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pybind11/embed.h>

#include "persist/engine/engine.hpp"
#include "persist/engine/tests/support.hpp"
#include "persist/ffi/engine.hpp"
#include "persist/ffi/module.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace py = pybind11;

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
  dadur_testing::TempDir dir;
  ::setenv("DADUR_DATA_DIR", dir.path().c_str(), 1);
  ::setenv("DADUR_PERSIST_KEYRING_PATH_OK", "1", 1);
  const std::string path = (dir / "bench.db").string();
  py::scoped_interpreter interpreter;
  py::module_ m = py::reinterpret_steal<py::module_>(PyModule_New("bench_persist"));
  dadur_persist::ffi::register_module(m);
  py::object engine = m.attr("Engine")("sqlite:///" + path, "node", py::arg("replication_sweeper_enabled") = false);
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
  py::exec(R"PY(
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
)PY",
           scope);
  const double threaded_rate = scope["run_threads"](8, 250).cast<double>();

  engine.attr("close")();
  m.attr("reset_engine")();
  state.counters["python_calls_per_s"] = python_rate;
  state.counters["direct_calls_per_s"] = direct_rate;
  state.counters["ratio"] = python_rate / direct_rate;
  state.counters["bound"] = 0.70;
  state.counters["python_8_threads_calls_per_s"] = threaded_rate;
}
BENCHMARK(BM_CacheUsageBytes)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
