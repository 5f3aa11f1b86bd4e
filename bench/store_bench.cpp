// Rows per second of the trace batch write (insert_trace_batch): event rows with their
// deduplication, and the model-call row of each LLM_CALL event, in one transaction. Every tenth
// event is an LLM_CALL. SQLite runs one prepared single-row statement per row; PostgreSQL sends
// multi-row statements of at most 1,680 event rows, so the 5,000-row case takes several. The
// PostgreSQL cases need DADUR_TEST_PG_URL (a server started with scripts/pg-fixture); without it
// they are skipped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/log.hpp"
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

// `rows` event rows of fresh traces (ten events each), with a model-call row per LLM_CALL event.
decompose::Decomposed batch(std::int64_t rows) {
  decompose::Decomposed out;
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t n = next_row++;
    TraceEventRow e;
    e.trace_id = fmt::format("trace-{}", n / 10);
    e.thought_id = "thought";
    e.task_id = "task-1";
    e.event_type = n % 10 == 5 ? ReasoningEventType::LlmCall : ReasoningEventType::ActionResult;
    e.ts = dadur_base::rfc3339::Instant{1714564800 + n, 123'000'000};
    e.agent_name = "agent";
    e.agent_id_hash = "agent-hash-0001";
    e.trace_level = dadur_persist::schema::TraceLevel::Detailed;
    e.payload = PAYLOAD;
    e.cost_tokens = 512;
    e.signature = std::string(88, 's');
    e.signing_key_id = "key-0001";
    e.signature_verified = true;
    e.schema_version = "2.7.9";
    e.original_content_hash = std::string(64, 'a');
    e.scrub_signature = std::string(88, 'n');
    e.scrub_key_id = "node-key";
    e.scrub_timestamp = e.ts;
    e.deployment_domain = "finance";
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

void BM_SqliteTraceBatch(benchmark::State& state) {
  dadur_testing::TempDir dir;
  auto backend = SqliteBackend::open((dir / "bench.db").string());
  if (!backend || !(*backend)->run_migrations()) {
    state.SkipWithError("sqlite set-up failed");
    return;
  }
  run(state, **backend);
}

void BM_PostgresTraceBatch(benchmark::State& state) {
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
  run(state, **backend);
}

}  // namespace

BENCHMARK(BM_SqliteTraceBatch)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresTraceBatch)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
