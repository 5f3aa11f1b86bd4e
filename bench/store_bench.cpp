// Rows per second of the trace batch write (insert_trace_batch): event rows with their
// deduplication, and the model-call row of each LLM_CALL event, in one transaction. Every tenth
// event is an LLM_CALL. SQLite sends multi-row statements of 200 rows; PostgreSQL sends
// multi-row statements of at most 1,680 event rows, so the 5,000-row case takes several.
//
// The ingest cases write what one ingest batch of 100 hybrid-signed traces gives the store: ten
// event rows per trace with payloads of about 3 KB and the ML-DSA-65 signature and public key on
// every row, one model-call row per trace; then the feature write of that batch
// (update_features_batch: one entry per trace whose features carry six components' data,
// stored on each of the trace's rows).
//
// The PostgreSQL cases need DADUR_TEST_PG_URL (a server started with scripts/pg-fixture);
// without it they are skipped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/log.hpp"
#include "persist/pipeline/extract/features.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::store;
using dadur_persist::schema::ReasoningEventType;

const dadur_base::json::Object PAYLOAD = *dadur_base::json::parse(
    R"({"csdma_plausibility_score":0.82,"dsdma_domain_alignment":0.77,"reasoning":"the user asked for a summary )"
    R"(of the quarterly figures; the relevant context was retrieved and checked against the policy","selected_action":)"
    R"("speak","audit_sequence_number":42,"audit_entry_hash":"4f3c9a","audit_signature":"c2lnbmF0dXJl"})")
                                                 ->as_object();

std::atomic<std::int64_t> next_row{0};

// An event row of the one agent the cases write for, signed and scrubbed.
TraceEventRow signed_event(std::string trace_id, ReasoningEventType type, dadur_base::rfc3339::Instant ts,
                           const dadur_base::json::Object& payload) {
  TraceEventRow e;
  e.trace_id = std::move(trace_id);
  e.thought_id = "thought";
  e.task_id = "task-1";
  e.event_type = type;
  e.ts = ts;
  e.agent_name = "agent";
  e.agent_id_hash = "agent-hash-0001";
  e.trace_level = dadur_persist::schema::TraceLevel::Detailed;
  e.payload = payload;
  e.signature = std::string(88, 's');
  e.signing_key_id = "key-0001";
  e.signature_verified = true;
  e.schema_version = "2.7.9";
  e.original_content_hash = std::string(64, 'a');
  e.scrub_signature = std::string(88, 'n');
  e.scrub_key_id = "node-key";
  e.scrub_timestamp = ts;
  e.deployment_domain = "finance";
  return e;
}

// `rows` event rows of fresh traces (ten events each), with a model-call row per LLM_CALL event.
decompose::Decomposed batch(std::int64_t rows) {
  decompose::Decomposed out;
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t n = next_row++;
    TraceEventRow e = signed_event(fmt::format("trace-{}", n / 10),
                                   n % 10 == 5 ? ReasoningEventType::LlmCall : ReasoningEventType::ActionResult,
                                   dadur_base::rfc3339::Instant{1714564800 + n, 123'000'000}, PAYLOAD);
    e.cost_tokens = 512;
    out.events.push_back(std::move(e));
    if (out.events.back().event_type == ReasoningEventType::LlmCall) {
      TraceLlmCallRow c;
      c.trace_id = out.events.back().trace_id;
      c.thought_id = "thought";
      c.parent_event_type = ReasoningEventType::DmaResults;
      c.ts = out.events.back().ts;
      c.duration_ms = 812.5;
      c.handler_name = "dma";
      c.service_name = "llm";
      c.model = "model-a";
      c.prompt_tokens = 400;
      c.completion_tokens = 112;
      out.llm_calls.push_back(std::move(c));
      out.llm_call_events.push_back(out.events.size() - 1);
    }
  }
  return out;
}

// About 3 KB of component data: the scores the analytics indexes read, and reasoning text.
dadur_base::json::Object ingest_payload(int component) {
  std::string reasoning;
  while (reasoning.size() < 2800) reasoning += "the relevant context was retrieved and checked against the policy; ";
  return *dadur_base::json::parse(fmt::format(
             R"({{"attempt_index":0,"step":{},"csdma_plausibility_score":0.82,"dsdma_domain_alignment":0.77,)"
             R"("idma_k_eff":2.5,"idma_correlation_risk":0.1,"reasoning":"{}","models_used":["model-x"]}})",
             component, reasoning))
      ->as_object();
}

const ReasoningEventType INGEST_TYPES[10] = {
    ReasoningEventType::ThoughtStart,   ReasoningEventType::SnapshotAndContext, ReasoningEventType::DmaResults,
    ReasoningEventType::IdmaResult,     ReasoningEventType::LlmCall,            ReasoningEventType::AspdmaResult,
    ReasoningEventType::TsaspdmaResult, ReasoningEventType::ConscienceResult,   ReasoningEventType::ActionResult,
    ReasoningEventType::RoundComplete};

std::atomic<std::int64_t> next_trace{0};

// The rows of `traces` fresh hybrid-signed traces, and the feature entry of each.
struct IngestBatch {
  decompose::Decomposed rows;
  std::vector<backend::FeaturesUpdate> features;
};

IngestBatch ingest_batch(int traces) {
  static const std::vector<dadur_base::json::Object> payloads = [] {
    std::vector<dadur_base::json::Object> out;
    for (int i = 0; i < 10; ++i) out.push_back(ingest_payload(i));
    return out;
  }();
  static const std::string features_text = [] {
    dadur_persist::pipeline::extract::features::Features f;
    for (const char* step : {"thought_start", "snapshot_and_context", "dma_results", "idma_result", "aspdma_result",
                             "action_result"}) {
      f.component_blobs.set(step, payloads[0]);
    }
    f.models_used = {"model-x"};
    f.total_tokens = 1500;
    return dadur_base::json::to_text(f);
  }();
  IngestBatch out;
  for (int t = 0; t < traces; ++t) {
    const std::int64_t n = next_trace++;
    decompose::Decomposed trace;
    for (int c = 0; c < 10; ++c) {
      TraceEventRow e = signed_event(fmt::format("ingest-trace-{}", n), INGEST_TYPES[c],
                                     dadur_base::rfc3339::Instant{1714564800 + n, static_cast<std::uint32_t>(c) * 1'000'000u},
                                     payloads[static_cast<std::size_t>(c)]);
      e.signature_ml_dsa_65 = std::string(4412, 'm');  // base64 of 3,309 bytes
      e.pubkey_ml_dsa_65 = std::string(2604, 'p');     // base64 of 1,952 bytes
      e.pqc_key_id = "key-0001";
      trace.events.push_back(std::move(e));
    }
    TraceLlmCallRow c;
    c.trace_id = trace.events[4].trace_id;
    c.thought_id = "thought";
    c.parent_event_type = ReasoningEventType::LlmCall;
    c.ts = trace.events[4].ts;
    c.duration_ms = 12.5;
    c.handler_name = "h";
    c.service_name = "llm";
    c.prompt_tokens = 100;
    trace.llm_calls.push_back(std::move(c));
    trace.llm_call_events.push_back(4);
    out.features.push_back({"agent-hash-0001", trace.events[0].trace_id, "thought", features_text});
    out.rows.append(std::move(trace));
  }
  return out;
}

// The migration phase logs at info each time a case sets up its database.
const bool quiet = [] {
  dadur_base::log::set_filter("warn");
  return true;
}();

void run(benchmark::State& state, const Backend& backend) {
  const std::int64_t rows = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    const auto b = batch(rows);
    state.ResumeTiming();
    auto written = backend.insert_trace_batch(b);
    if (!written || written->trace_events_inserted != static_cast<std::uint64_t>(rows)) {
      state.SkipWithError(written ? "rows were skipped" : written.error().to_string().c_str());
      break;
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
}

// One ingest batch of 100 traces per iteration: its rows, or (with `features`) the feature
// write over rows written outside the timing.
void run_ingest(benchmark::State& state, const Backend& backend, bool features) {
  constexpr int TRACES = 100;
  for (auto _ : state) {
    state.PauseTiming();
    const auto b = ingest_batch(TRACES);
    if (features) {
      if (auto written = backend.insert_trace_batch(b.rows); !written) {
        state.SkipWithError(written.error().to_string().c_str());
        break;
      }
    }
    state.ResumeTiming();
    if (features) {
      if (auto stored = backend.update_features_batch(b.features); !stored) {
        state.SkipWithError(stored.error().to_string().c_str());
        break;
      }
      continue;
    }
    auto written = backend.insert_trace_batch(b.rows);
    if (!written || written->trace_events_inserted != b.rows.events.size()) {
      state.SkipWithError(written ? "rows were skipped" : written.error().to_string().c_str());
      break;
    }
  }
  state.counters["traces/s"] = benchmark::Counter(static_cast<double>(TRACES * state.iterations()), benchmark::Counter::kIsRate);
}

// Runs `body` on a migrated SQLite file.
template <typename Body>
void on_sqlite(benchmark::State& state, Body&& body) {
  dadur_testing::TempDir dir;
  auto backend = SqliteBackend::open((dir / "bench.db").string());
  if (!backend || !(*backend)->run_migrations()) {
    state.SkipWithError("sqlite set-up failed");
    return;
  }
  body(**backend);
}

// Runs `body` on a migrated PostgreSQL database of its own.
template <typename Body>
void on_postgres(benchmark::State& state, Body&& body) {
  if (!dadur_testing::pg_server_url()) {
    state.SkipWithError("no PostgreSQL server (set DADUR_TEST_PG_URL)");
    return;
  }
  dadur_testing::PgDatabase db;
  auto backend = PostgresBackend::connect(db.url());
  if (!backend || !(*backend)->run_migrations()) {
    state.SkipWithError("postgres set-up failed");
    return;
  }
  body(**backend);
}

void BM_SqliteTraceBatch(benchmark::State& state) {
  on_sqlite(state, [&](const Backend& b) { run(state, b); });
}
void BM_PostgresTraceBatch(benchmark::State& state) {
  on_postgres(state, [&](const Backend& b) { run(state, b); });
}
void BM_SqliteIngestBatch(benchmark::State& state) {
  on_sqlite(state, [&](const Backend& b) { run_ingest(state, b, false); });
}
void BM_PostgresIngestBatch(benchmark::State& state) {
  on_postgres(state, [&](const Backend& b) { run_ingest(state, b, false); });
}
void BM_SqliteFeaturesBatch(benchmark::State& state) {
  on_sqlite(state, [&](const Backend& b) { run_ingest(state, b, true); });
}
void BM_PostgresFeaturesBatch(benchmark::State& state) {
  on_postgres(state, [&](const Backend& b) { run_ingest(state, b, true); });
}

}  // namespace

BENCHMARK(BM_SqliteTraceBatch)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresTraceBatch)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed number of batches: each adds tens of megabytes to the database.
BENCHMARK(BM_SqliteIngestBatch)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
BENCHMARK(BM_SqliteFeaturesBatch)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
BENCHMARK(BM_PostgresIngestBatch)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
BENCHMARK(BM_PostgresFeaturesBatch)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
