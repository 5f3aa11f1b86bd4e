// The read model's JSON and its result cache.
//
// BM_PageAndFilters: writing a TraceListPage of 1,000 summaries and reading 1,000 TraceFilter
// texts through the records, next to the JSON layer writing and reading the same texts through
// json::Value, timed in the same run. The counter "ratio" is the records' speed over the
// layer's (the layer's time over the records' time); the bound is 0.80 or more.
// BM_CacheHits: hits per second from 8 threads on one cache of 1,024 entries.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/cache/cache.hpp"
#include "persist/vuv/list/traces.hpp"
#include "persist/vuv/types/filter.hpp"

namespace {

namespace json = dadur_base::json;
using dadur_base::rfc3339::Instant;
using namespace dadur_persist::vuv;

TraceListPage page_of(int n) {
  TraceListPage page;
  for (int i = 0; i < n; ++i) {
    TraceSummary s;
    s.trace_id = fmt::format("trace-{:08}", i);
    s.thought_id = fmt::format("th-{:08}", i);
    s.task_id = fmt::format("task-{}", i / 10);
    s.agent_id_hash = fmt::format("{:032x}", i * 7919);
    s.agent_name = "sage";
    s.deployment_domain = "health";
    s.started_at = Instant{1740823200 + i, 123'456'000};
    s.completed_at = Instant{1740823202 + i, 500'000'000};
    s.trace_level = dadur_persist::schema::TraceLevel::FullTraces;
    s.schema_version = "2.7.9";
    s.signature_verified = true;
    s.thought_depth = i % 5;
    s.csdma_plausibility_score = 0.1 * (i % 10);
    s.dsdma_domain_alignment = 0.87;
    s.idma_k_eff = 2.5;
    s.conscience_passed = i % 3 != 0;
    s.selected_action = "speak";
    s.action_success = true;
    s.llm_calls = 7;
    s.tokens_total = 8421;
    s.cost_usd = 0.0173;
    page.items.push_back(std::move(s));
  }
  page.next_cursor = TraceCursor::from_trailing(page.items.back().started_at, page.items.back().trace_id);
  return page;
}

std::vector<std::string> filters_of(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(fmt::format(
        R"({{"time_window":{{"since":"2025-03-01T10:00:00Z","until":"2025-03-0{}T10:00:00.5+01:00"}},)"
        R"("agent_id_hash":"{:032x}","agent_name":"sage","deployment_domain":"health","trace_level":"detailed",)"
        R"("signature_verified":true,"schema_version":"2.7.9","cognitive_state":null}})",
        2 + i % 7, i));
  }
  return out;
}

void BM_PageAndFilters(benchmark::State& state) {
  const TraceListPage page = page_of(1000);
  const json::Value page_value = json::to_value(page);
  const std::vector<std::string> filters = filters_of(1000);
  double records = 0, layer = 0, records_write = 0, layer_write = 0;
  std::size_t bytes = 0;
  using clock = std::chrono::steady_clock;
  auto secs = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  for (auto _ : state) {
    auto t0 = clock::now();
    std::string written = json::to_text(page);
    auto t1 = clock::now();
    for (const auto& f : filters) benchmark::DoNotOptimize(json::from_text<TraceFilter>(f));
    auto t2 = clock::now();
    std::string generic = json::to_text(page_value);
    auto t3 = clock::now();
    for (const auto& f : filters) benchmark::DoNotOptimize(json::parse(f));
    auto t4 = clock::now();
    records += secs(t0, t2);
    layer += secs(t2, t4);
    records_write += secs(t0, t1);
    layer_write += secs(t2, t3);
    bytes = written.size();
    benchmark::DoNotOptimize(generic);
  }
  state.counters["records_ms"] = benchmark::Counter(records * 1000 / state.iterations());
  state.counters["json_value_ms"] = benchmark::Counter(layer * 1000 / state.iterations());
  state.counters["write_ratio"] = benchmark::Counter(layer_write / records_write);
  state.counters["read_ratio"] = benchmark::Counter((layer - layer_write) / (records - records_write));
  state.counters["ratio"] = benchmark::Counter(layer / records);
  state.counters["bound"] = benchmark::Counter(0.80);
  state.counters["page_bytes"] = benchmark::Counter(static_cast<double>(bytes));
}
BENCHMARK(BM_PageAndFilters)->Unit(benchmark::kMillisecond)->MinTime(2.0);

dadur_persist::cache::Cache<std::string>& shared_cache() {
  static dadur_persist::cache::Cache<std::string> cache;
  return cache;
}

dadur_persist::cache::CacheKey key_of(int i) {
  dadur_persist::cache::key::Digest f{}, s{};
  f[0] = static_cast<std::uint8_t>(i);
  f[1] = static_cast<std::uint8_t>(i >> 8);
  return dadur_persist::cache::CacheKey::make("bench:v1", f, s, i, i, std::chrono::hours(1));
}

void BM_CacheHits(benchmark::State& state) {
  static std::vector<dadur_persist::cache::CacheKey> keys = [] {
    std::vector<dadur_persist::cache::CacheKey> k;
    for (int i = 0; i < 1024; ++i) {
      k.push_back(key_of(i));
      shared_cache().store(k.back(), fmt::format("answer {}", i), 64);
    }
    return k;
  }();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  std::int64_t hits = 0;
  for (auto _ : state) {
    auto v = shared_cache().try_get(keys[i++ & 1023]);
    hits += v != nullptr;
    benchmark::DoNotOptimize(v);
  }
  state.counters["hits_per_s"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CacheHits)->Threads(8)->UseRealTime();

}  // namespace
