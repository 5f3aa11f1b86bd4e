// Decomposition of a complete trace into event rows and model-call rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persist/schema/schema.hpp"
#include "persist/schema/trace.hpp"
#include "persist/store/decompose.hpp"

namespace {

using namespace dadur_persist::store;
using dadur_persist::schema::CompleteTrace;
using dadur_persist::schema::LlmCallStatus;
using dadur_persist::schema::ReasoningEventType;

std::string component(std::string_view event_type, std::string_view data,
                      std::string_view timestamp = "2025-03-01T10:00:00.120+01:00") {
  return fmt::format(R"({{"component_type":"observation","event_type":"{}","timestamp":"{}","data":{}}})", event_type,
                     timestamp, data);
}

CompleteTrace trace(const std::vector<std::string>& components, std::string_view version = "2.7.0",
                    std::string_view extra = "") {
  std::string list = "[";
  for (std::size_t i = 0; i < components.size(); ++i) list += (i == 0 ? "" : ",") + components[i];
  list += "]";
  auto t = CompleteTrace::from_json(fmt::format(
      R"({{"trace_id":"tr-1","thought_id":"th-1","task_id":"task-9","agent_id_hash":"agent-a",)"
      R"("started_at":"2025-03-01T10:00:00Z","completed_at":"2025-03-01T10:00:01Z","trace_level":"detailed",)"
      R"("trace_schema_version":"{}","components":{}{},"signature":"c2ln","signature_key_id":"key-1"}})",
      version, list, extra));
  EXPECT_TRUE(t.has_value()) << t.error().to_string();
  return *t;
}

constexpr std::string_view CALL =
    R"({"handler_name":"h","service_name":"s","status":"ok","duration_ms":5,"attempt_index":2,"cost_usd":0.25})";

TEST(Decompose, OneEventRowPerComponentAndOneCallRowPerLlmCall) {
  EXPECT_TRUE(decompose::decompose(trace({}))->events.empty());
  const auto t = trace({component("THOUGHT_START", R"({"agent_name":7,"step_point":3})"),
                        component("LLM_CALL", CALL, "2025-03-01T10:00:02Z"),
                        component("ACTION_RESULT", R"({"agent_name":"x","cost_cents":250,"step_point":"act"})")},
                       "2.7.0",
                       R"(,"deployment_profile":{"agent_role":"r","agent_template":"t","deployment_domain":"d",)"
                       R"("deployment_type":"y","deployment_trust_mode":"m"},"cohort_scope":"family","cohort_target_id":"fam")");
  auto d = decompose::decompose(t);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  ASSERT_EQ(d->events.size(), 3u);
  ASSERT_EQ(d->llm_calls.size(), 1u);
  EXPECT_EQ(d->llm_call_events, std::vector<std::size_t>{1});

  const auto& first = d->events[0];
  EXPECT_EQ(first.event_type, ReasoningEventType::ThoughtStart);
  EXPECT_EQ(first.agent_name, "x");  // the first component holding a string
  EXPECT_FALSE(first.step_point.has_value());
  EXPECT_EQ(first.ts, (dadur_base::rfc3339::Instant{1740819600, 120'000'000}));  // 09:00:00.120Z
  EXPECT_EQ(first.task_id, "task-9");
  EXPECT_EQ(first.signing_key_id, "key-1");
  EXPECT_EQ(first.schema_version, "2.7.0");
  EXPECT_TRUE(first.signature_verified);
  EXPECT_FALSE(first.pii_scrubbed);
  EXPECT_EQ(first.verification_source, VerificationSource::Persist);
  EXPECT_EQ(first.cohort_scope, "family");
  EXPECT_EQ(first.cohort_target_id, "fam");
  EXPECT_EQ(first.deployment_domain, "d");
  EXPECT_FALSE(first.deployment_region.has_value());
  EXPECT_FALSE(first.cost_usd.has_value());
  EXPECT_EQ(d->events[1].payload.size(), 6u);  // the whole call record
  EXPECT_FALSE(d->events[1].cost_usd.has_value());
  EXPECT_EQ(d->events[2].cost_usd, 2.5);
  EXPECT_EQ(d->events[2].step_point, "act");

  const auto& call = d->llm_calls[0];
  EXPECT_EQ(call.attempt_index, 2u);
  EXPECT_EQ(call.parent_event_type, ReasoningEventType::LlmCall);  // lenient rules: its own type
  EXPECT_EQ(call.parent_attempt_index, 2u);                         // and its component's index
  EXPECT_EQ(call.ts, (dadur_base::rfc3339::Instant{1740823202, 0}));  // no summary time: the component's
  EXPECT_EQ(call.cost_usd, 0.25);
  EXPECT_EQ(call.status, LlmCallStatus::Ok);
  EXPECT_EQ(call.task_id, "task-9");
}

TEST(Decompose, AttemptIndexRules) {
  struct Case {
    std::string data;
    std::string_view version;
    std::string error;  // empty: accepted
    std::uint32_t attempt = 0;
  };
  const Case cases[] = {
      {"{}", "2.7.0", "", 0},
      {"{}", "3.0.0", "", 0},
      {"{}", "2.7.9", "schema: missing required field: attempt_index"},
      {R"({"attempt_index":1024})", "2.7.9", "", 1024},
      {R"({"attempt_index":1025})", "2.7.0", "schema: attempt_index out of range: got 1025, max 1024"},
      {R"({"attempt_index":-1})", "2.7.0", "schema: attempt_index must be non-negative, got -1"},
      {R"({"attempt_index":"3"})", "2.7.0", "got string"},
      {R"({"attempt_index":2.5})", "2.7.0", "got number"},
      {R"({"attempt_index":1e1})", "2.7.0", "got number"},
      {R"({"attempt_index":null})", "2.7.0", "got null"},
      {R"({"attempt_index":true})", "2.7.0", "got bool"},
      {R"({"attempt_index":9223372036854775808})", "2.7.0", "got number"},
  };
  for (const auto& c : cases) {
    auto d = decompose::decompose(
        trace({component("THOUGHT_START", R"({"attempt_index":0})"), component("DMA_RESULTS", c.data)}, c.version));
    if (c.error.empty()) {
      ASSERT_TRUE(d.has_value()) << c.data << ": " << d.error().to_string();
      EXPECT_EQ(d->events[1].attempt_index, c.attempt) << c.data;
    } else {
      ASSERT_FALSE(d.has_value()) << c.data;
      ASSERT_TRUE(d.error().is<Error::Schema>());
      EXPECT_NE(d.error().to_string().find(c.error), std::string::npos) << c.data << ": " << d.error().to_string();
    }
  }
}

TEST(Decompose, ModelCallRules) {
  struct Case {
    std::string data;
    std::string_view version;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"service_name":"s","status":"ok","duration_ms":1,"attempt_index":0})", "2.7.0", "schema: malformed JSON: missing field `handler_name`"},
      {R"({"handler_name":"h","service_name":"s","status":"OK","duration_ms":1,"attempt_index":0})", "2.7.0", "schema: malformed JSON: "},
      {R"({"handler_name":"h","service_name":"s","status":"ok","duration_ms":1})", "2.7.0", "schema: malformed JSON: missing field `attempt_index`"},
      {R"({"handler_name":"h","service_name":"s","status":"ok","duration_ms":1,"attempt_index":0,"parent_attempt_index":0})",
       "2.7.9", "schema: missing required field: data.parent_event_type"},
      {R"({"handler_name":"h","service_name":"s","status":"ok","duration_ms":1,"attempt_index":0,"parent_event_type":"DMA_RESULTS"})",
       "2.7.9", "schema: missing required field: data.parent_attempt_index"},
  };
  for (const auto& c : cases) {
    auto d = decompose::decompose(
        trace({component("THOUGHT_START", R"({"attempt_index":0})"), component("LLM_CALL", c.data)}, c.version));
    ASSERT_FALSE(d.has_value()) << c.data;
    EXPECT_TRUE(d.error().to_string().starts_with(c.error)) << d.error().to_string();
  }

  auto strict = decompose::decompose(trace(
      {component("LLM_CALL",
                 R"({"handler_name":"h","service_name":"s","status":"timeout","duration_ms":1,"attempt_index":0,)"
                 R"("parent_event_type":"dma_results","parent_attempt_index":3,"timestamp":"2025-03-01T12:00:00+02:00"})")},
      "2.7.9"));
  ASSERT_TRUE(strict.has_value()) << strict.error().to_string();
  const auto& call = strict->llm_calls[0];
  EXPECT_EQ(call.parent_event_type, ReasoningEventType::Unknown);  // a name no event type has
  EXPECT_EQ(call.parent_attempt_index, 3u);
  EXPECT_EQ(call.ts, (dadur_base::rfc3339::Instant{1740823200, 0}));  // the summary's own time, in UTC
  EXPECT_EQ(call.status, LlmCallStatus::Timeout);
}

TEST(Decompose, AppendedTracesKeepTheirLinks) {
  decompose::Decomposed batch;
  for (int i = 0; i < 2; ++i) {
    auto d = decompose::decompose(trace({component("THOUGHT_START", "{}"), component("LLM_CALL", CALL)}));
    ASSERT_TRUE(d.has_value());
    batch.append(std::move(*d));
  }
  EXPECT_EQ(batch.events.size(), 4u);
  EXPECT_EQ(batch.llm_call_events, (std::vector<std::size_t>{1, 3}));
}

}  // namespace
