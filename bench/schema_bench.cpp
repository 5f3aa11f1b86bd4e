// Reading and writing trace batches: a realistic batch of 100 traces with 10 components each
// (model-call and action-result data, text of a few hundred bytes, nested structures).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "persist/schema/envelope.hpp"

namespace {

using dadur_persist::schema::BatchEnvelope;

constexpr const char* kComponentTypes[] = {"observation", "context", "rationale", "conscience", "action",
                                           "verb_second_pass", "llm_call", "deferral_routed"};
constexpr const char* kEventTypes[] = {"THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT",
                                       "ASPDMA_RESULT", "LLM_CALL", "CONSCIENCE_RESULT", "LLM_CALL",
                                       "VERB_SECOND_PASS_RESULT", "ACTION_RESULT"};

std::string component(int t, int c) {
  std::string data;
  std::string_view event = kEventTypes[c % 10];
  if (event == "LLM_CALL") {
    data = fmt::format(
        R"({{"handler_name":"ethical_pdma","service_name":"llm","model":"gpt-4o-mini","base_url":"https://api.example.net/v1",)"
        R"("duration_ms":{}.25,"status":"ok","prompt_tokens":{},"completion_tokens":{},"cost_usd":0.00{},)"
        R"("attempt_index":{},"parent_event_type":"DMA_RESULTS","parent_attempt_index":0,"prompt_hash":"{:064x}"}})",
        100 + c, 900 + t, 120 + c, 17 + c, c % 3, t * 1000 + c);
  } else if (event == "ACTION_RESULT") {
    data = R"({"selected_action":"speak","action_parameters":{"content":"I can help with that. Here is a summary of the )"
           R"(options and their trade-offs, with sources."},"llm_calls":7,"tokens_total":8421,"cost_cents":1.7,)"
           R"("audit_sequence":[1,2,3,4,5],"follow_up":null})";
  } else {
    data = fmt::format(
        R"({{"thought_content":"The user asks about item {} of the plan; weigh the context, the prior round's )"
        R"(conscience notes and the deferral policy before choosing.","round":{},"scores":{{"coherence":0.91,)"
        R"("entropy":0.12,"optimization_veto":false}},"context":{{"channel":"api","history":["a","b","c"],)"
        R"("flags":{{"pii":false,"urgent":true}}}},"alternatives":[{{"name":"ponder","weight":0.2}},{{"name":"speak","weight":0.8}}]}})",
        c, t % 7);
  }
  return fmt::format(R"({{"component_type":"{}","event_type":"{}","timestamp":"2025-03-01T10:{:02}:{:02}.{:06}Z","data":{}}})",
                     kComponentTypes[c % 8], event, t % 60, c, t * 37 + c, data);
}

std::string trace(int t) {
  std::string comps;
  for (int c = 0; c < 10; ++c) comps += (c ? "," : "") + component(t, c);
  return fmt::format(
      R"({{"trace_id":"trace-{:08}","thought_id":"th-{:08}","task_id":"task-{}","agent_id_hash":"{:032x}",)"
      R"("started_at":"2025-03-01T10:00:00.123456+01:00","completed_at":"2025-03-01T10:00:02.5+01:00",)"
      R"("trace_level":"full_traces","trace_schema_version":"2.7.9","components":[{}],)"
      R"("deployment_profile":{{"agent_role":"assistant","agent_template":"sage","deployment_domain":"health",)"
      R"("deployment_type":"cloud","deployment_region":"eu-west-1","deployment_trust_mode":"verified"}},)"
      R"("signature":"{}","signature_key_id":"agent-abcdefghij","signature_ml_dsa_65":"{}"}})",
      t, t, t / 10, t * 7919, comps, std::string(88, 'A'), std::string(4412, 'B'));
}

std::string batch(int traces) {
  std::string events;
  for (int t = 0; t < traces; ++t)
    events += fmt::format(R"({}{{"event_type":"complete_trace","trace":{},"trace_level":"full_traces"}})", t ? "," : "",
                          trace(t));
  return fmt::format(
      R"({{"events":[{}],"batch_timestamp":"2025-03-01T10:00:05Z","consent_timestamp":"2025-02-01T00:00:00Z",)"
      R"("trace_level":"full_traces","trace_schema_version":"2.7.9","correlation_metadata":{{"deployment_region":"eu",)"
      R"("user_timezone":"Europe/Berlin"}}}})",
      events);
}

void BM_BatchFromJson(benchmark::State& state) {
  const int traces = static_cast<int>(state.range(0));
  const std::string body = batch(traces);
  if (!BatchEnvelope::from_json(body)) {
    state.SkipWithError("the benchmark batch does not read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(BatchEnvelope::from_json(body));
  state.SetItemsProcessed(state.iterations() * traces);  // items: traces
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_BatchFromJson)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_BatchToJson(benchmark::State& state) {
  const int traces = static_cast<int>(state.range(0));
  auto parsed = BatchEnvelope::from_json(batch(traces));
  if (!parsed) {
    state.SkipWithError("the benchmark batch does not read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parsed->to_json());
  state.SetItemsProcessed(state.iterations() * traces);
}
BENCHMARK(BM_BatchToJson)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
