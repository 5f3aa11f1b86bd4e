// Throughput of the JSON layer over a generated document of about 1 MB: parsing into a value,
// checking well-formedness only, reading records, and the compact and canonical writers.
#include <benchmark/benchmark.h>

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

}  // namespace
