// Throughput of the JSON layer over a generated document of about 1 MB: parsing into a value,
// checking well-formedness only, reading records, and the compact and canonical writers; and
// the heap a parsed value tree holds per byte of input, for documents of empty objects, of
// numbers and of strings (bound: 8 bytes of heap per input byte).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/src/json/canonical.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"

namespace json = dadur_base::json;

namespace {

// Live and peak heap bytes of this process's C++ allocations (the allocator's usable sizes).
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const auto now = live_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  for (auto peak = peak_bytes.load(); now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  live_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

struct Event {
  std::string id;
  std::string kind;
  std::int64_t seq = 0;
  double score = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  json::Value data;
};
auto json_record(json::Tag<Event>) {
  using json::field;
  return json::record<Event>("Event", field("id", &Event::id), field("kind", &Event::kind), field("seq", &Event::seq),
                             field("score", &Event::score), field("note", &Event::note),
                             field("tags", &Event::tags).or_default(), field("data", &Event::data));
}

// An array of event objects, with text (some of it non-ASCII and escaped), integers, decimals
// and a small nested object each.
const std::string& document() {
  static const std::string doc = [] {
    std::mt19937 rng(5);
    std::string out = "[";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i) out += ",\n";
      out += "{\"id\":\"evt-" + std::to_string(rng()) + "\",\"kind\":\"thought\",\"seq\":" + std::to_string(i) +
             ",\"score\":" + std::to_string(rng() % 10000) + ".25,\"note\":\"caf\\u00e9 \\\"quoted\\\" text \xC3\xA9\xE2\x82\xAC\"," +
             "\"tags\":[\"a\",\"bb\",\"ccc\"],\"data\":{\"z\":[1,2,3],\"a\":{\"deep\":true,\"n\":null},\"m\":-1.5e-3}}";
    }
    out += "]";
    return out;
  }();
  return doc;
}

void BM_Parse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(json::validate(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

void BM_ReadRecords(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(json::from_text<std::vector<Event>>(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  auto value = *json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_CanonicalPythonDump(benchmark::State& state) {
  auto value = *json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(json::canonical_python_dump(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_CanonicalPythonDump)->Unit(benchmark::kMillisecond);

void BM_CanonicalRfc8785(benchmark::State& state) {
  auto value = *json::parse(document());
  for (auto _ : state) benchmark::DoNotOptimize(json::canonical_rfc8785(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_CanonicalRfc8785)->Unit(benchmark::kMillisecond);

// Documents of about 4 MB made of one kind of element.
std::string heap_document(int kind) {
  std::mt19937 rng(7);
  std::string out = "[";
  for (int i = 0; out.size() < (4u << 20); ++i) {
    if (i) out += ",";
    switch (kind) {
      case 0: out += "{}"; break;
      case 1: out += std::to_string(rng() % 1000000) + "." + std::to_string(rng() % 1000); break;
      default: out += "\"text-" + std::to_string(rng()) + " with some words in it\""; break;
    }
  }
  return out + "]";
}

// The heap the parsed tree holds (peak during the parse, less what was live before) per input byte.
void BM_ParseHeapPerInputByte(benchmark::State& state) {
  const std::string doc = heap_document(static_cast<int>(state.range(0)));
  double per_byte = 0;
  for (auto _ : state) {
    const auto before = live_bytes.load();
    peak_bytes = before;
    {
      auto value = json::parse(doc);
      benchmark::DoNotOptimize(value);
    }
    per_byte = static_cast<double>(peak_bytes.load() - before) / static_cast<double>(doc.size());
  }
  state.counters["heap_per_input_byte"] = per_byte;
  state.counters["bound"] = 8;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseHeapPerInputByte)->ArgName("empty_objects_numbers_strings")->Arg(0)->Arg(1)->Arg(2)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
