// Scrub throughput over realistic trace text: reasoning prose with the occasional year,
// identifier, e-mail address, URL, address, number and non-Latin passage.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"
#include "persist/pipeline/scrub/regex.hpp"
#include "persist/pipeline/scrub/walker.hpp"
#include "persist/pipeline/scrub/scrub.hpp"

namespace {

const std::vector<std::string> kSentences = {
    "The user asked me to summarise the quarterly report and flag anything unusual in the figures.",
    "I should check the relevant memories before answering, because the context mentions a prior incident.",
    "Observation: the tool returned 42 rows; the first three look like duplicates of row 17.",
    "Plan: call search_documents with the query 'retention policy' and limit 10, then compare the results.",
    "The message came from alice.nguyen@example.org and refers to ticket INC-48213 opened in 2019.",
    "According to https://docs.example.com/guides/setup?step=3 the service listens on 10.20.30.40:8443.",
    "Conscience check: the action is reversible, low risk and consistent with the stated goal of the task.",
    "The stakeholder list includes the support team, the customer and the on-call engineer for region eu-west.",
    "Call them back on (555) 014-2290 if the build_2021_hotfix fails again during the evening window.",
    "{\"action\": \"SPEAK\", \"parameters\": {\"content\": \"I have scheduled the follow-up for next week.\"}}",
    "Commit 3f9a2c1e7b0d4f6a8c2e1b3d5f7a9c0e2b4d6f8a touched the parser and the retry loop.",
    "Gathered context: 7 documents, 3 of them older than the current policy version v4.2.",
    "\u7528\u6237\u5e0c\u671b\u5728\u4e0b\u5468\u4e09\u4e4b\u524d\u5b8c\u6210\u8fc1\u79fb\uff0c\u5e76\u4fdd\u7559\u65e7\u7684\u914d\u7f6e\u3002",
    "Der Nutzer m\u00f6chte die \u00dcbersicht f\u00fcr das Gesch\u00e4ftsjahr bis Freitag erhalten.",
    "The alternatives considered were to defer, to ask for clarification, or to proceed with the safe default.",
    "Entropy and coherence both passed; epistemic humility suggests stating the uncertainty about the date.",
};

std::string make_text(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kSentences.size() - 1);
  std::string out;
  while (out.size() < bytes) {
    out += kSentences[pick(rng)];
    out += ' ';
  }
  return out;
}

void BM_ScrubString(benchmark::State& state) {
  // Texts of the given size, as the walker hands them to the scrubber one by one.
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (unsigned i = 0; total < (1u << 20); ++i) {
    texts.push_back(make_text(static_cast<std::size_t>(state.range(0)), i));
    total += texts.back().size();
  }
  for (auto _ : state) {
    dadur_persist::pipeline::scrub::regex::ScrubStats stats;
    for (const auto& t : texts) benchmark::DoNotOptimize(dadur_persist::pipeline::scrub::regex::scrub_string(t, stats));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ScrubString)->Arg(64)->Arg(512)->Arg(4096);

// A trace as agents send them: ten components of the usual step types, whose data mixes
// reasoning text, short enumeration values, identifiers, numbers and nested lists.
dadur_base::json::Value make_trace(unsigned seed) {
  namespace json = dadur_base::json;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kSentences.size() - 1);
  auto prose = [&](int sentences) {
    std::string s;
    for (int i = 0; i < sentences; ++i) s += kSentences[pick(rng)] + (i + 1 < sentences ? " " : "");
    return s;
  };
  static const char* const kTypes[] = {"THOUGHT_START",   "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT",
                                       "ASPDMA_RESULT",   "TSASPDMA_RESULT",      "CONSCIENCE_RESULT",
                                       "ACTION_RESULT",   "LLM_CALL",             "ROUND_COMPLETE"};
  json::Array components;
  for (int c = 0; c < 10; ++c) {
    json::Object data;
    data.set("thought_id", json::Value("th_" + std::to_string(seed) + "_" + std::to_string(c)));
    data.set("reasoning", json::Value(prose(3)));
    data.set("action_rationale", json::Value(prose(1)));
    data.set("selected_action", json::Value("speak"));
    data.set("confidence", json::Value(*json::Number::from_text("0.87")));
    data.set("attempt_index", json::Value(c));
    data.set("flags", json::Value(json::Array{json::Value("ok"), json::Value(prose(1))}));
    json::Object nested;
    nested.set("stakeholders", json::Value(prose(1)));
    nested.set("models_used", json::Value(json::Array{json::Value("llama-4-maverick"), json::Value("gpt-oss-120b")}));
    data.set("context", json::Value(std::move(nested)));
    json::Object component;
    component.set("event_type", json::Value(kTypes[c]));
    component.set("timestamp", json::Value("2025-06-11T10:2" + std::to_string(c) + ":00.123Z"));
    component.set("data", json::Value(std::move(data)));
    components.emplace_back(std::move(component));
  }
  json::Object trace;
  trace.set("trace_id", json::Value("trace-" + std::to_string(seed)));
  trace.set("components", json::Value(std::move(components)));
  return trace;
}

std::vector<dadur_base::json::Value> make_traces(std::size_t count, std::size_t& bytes) {
  std::vector<dadur_base::json::Value> traces;
  bytes = 0;
  for (unsigned i = 0; i < count; ++i) {
    traces.push_back(make_trace(i));
    bytes += dadur_base::json::to_text(traces.back()).size();
  }
  return traces;
}

// The structure walker over a batch, as the detailed level runs it.
void BM_WalkBatch(benchmark::State& state) {
  namespace scrub = dadur_persist::pipeline::scrub;
  std::size_t bytes = 0;
  auto traces = make_traces(static_cast<std::size_t>(state.range(0)), bytes);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = traces;
    state.ResumeTiming();
    scrub::regex::ScrubStats stats;
    auto out = scrub::walker::walk_batch(std::move(batch), scrub::fields::SCRUB_FIELDS_CELL.get(), stats, false);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WalkBatch)->Arg(100);

void BM_ScrubTracesBatch(benchmark::State& state) {
  std::size_t bytes = 0;
  auto traces = make_traces(static_cast<std::size_t>(state.range(0)), bytes);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = traces;
    state.ResumeTiming();
    auto out = dadur_persist::pipeline::scrub::scrub_traces_batch(std::move(batch),
                                                                  dadur_persist::pipeline::scrub::TraceLevel::Detailed);
    if (!out) state.SkipWithError("scrub failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["traces/s"] = benchmark::Counter(static_cast<double>(state.iterations() * traces.size()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScrubTracesBatch)->Arg(100);

}  // namespace
