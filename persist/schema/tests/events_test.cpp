#include "persist/schema/events.hpp"

#include <gtest/gtest.h>

#include "persist/schema/envelope.hpp"
#include "persist/schema/tests/fixtures.hpp"

#include <limits>

#include "base/src/json/parse.hpp"
#include "persist/schema/codecs.hpp"
#include "persist/schema/trace.hpp"

namespace dadur_persist::schema {
namespace {

namespace json = dadur_base::json;
using events::from_wire_str;

template <class E>
std::expected<E, json::Error> read_text(std::string_view text) {
  return json::from_text<E>(text);
}

template <class E>
std::expected<E, json::Error> read_value(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return json::from_value<E>(*v);
}

template <class E, std::size_t N>
void expect_every_name_round_trips(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    std::string quoted = "\"" + std::string(names[i]) + "\"";
    auto v = read_text<E>(quoted);
    ASSERT_TRUE(v) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*v), i);
    EXPECT_EQ(json::to_text(*v), quoted);
    EXPECT_EQ(json::to_value(*v), json::Value(names[i]));
    if constexpr (!std::is_same_v<E, TraceLevel>) {
      EXPECT_EQ(from_wire_str<E>(names[i]), static_cast<E>(i));
    }
  }
}

TEST(Vocabularies, EveryWireNameRoundTrips) {
  expect_every_name_round_trips<ComponentType>(events::COMPONENT_TYPE_NAMES);
  expect_every_name_round_trips<ReasoningEventType>(events::REASONING_EVENT_TYPE_NAMES);
  expect_every_name_round_trips<LlmCallStatus>(events::LLM_CALL_STATUS_NAMES);
  expect_every_name_round_trips<TraceLevel>(envelope::TRACE_LEVEL_NAMES);
  EXPECT_EQ(events::wire_str(ReasoningEventType::LlmCall), "LLM_CALL");
  EXPECT_EQ(static_cast<int>(ReasoningEventType::LlmCall), 9);
  EXPECT_EQ(static_cast<int>(ReasoningEventType::RoundComplete), 10);
  EXPECT_EQ(events::wire_str(ComponentType::VerbSecondPass), "verb_second_pass");
  EXPECT_EQ(events::wire_str(ComponentType::DeferralRouted), "deferral_routed");
  EXPECT_EQ(events::wire_str(ReasoningEventType::VerbSecondPassResult), "VERB_SECOND_PASS_RESULT");
  EXPECT_EQ(events::wire_str(LlmCallStatus::ModelNotAvailable), "model_not_available");
}

TEST(Vocabularies, OpenReadingFallsBackToTheCatchAll) {
  struct Case {
    std::string json;
    ComponentType component;
    ReasoningEventType event;
  };
  const Case cases[] = {
      {R"("Observation")", ComponentType::Unknown, ReasoningEventType::Unknown},
      {R"("LLM_CALL")", ComponentType::Unknown, ReasoningEventType::LlmCall},
      {R"("llm_call")", ComponentType::LlmCall, ReasoningEventType::Unknown},
      {R"("")", ComponentType::Unknown, ReasoningEventType::Unknown},
      {R"("UNKNOWN")", ComponentType::Unknown, ReasoningEventType::Unknown},
      {R"("observation ")", ComponentType::Unknown, ReasoningEventType::Unknown},
      {R"({"observation":null})", ComponentType::Observation, ReasoningEventType::Unknown},
      {R"({"ACTION_RESULT":null})", ComponentType::Unknown, ReasoningEventType::ActionResult},
      {R"({"zzz":null})", ComponentType::Unknown, ReasoningEventType::Unknown},
  };
  for (const auto& c : cases) {
    for (auto reader : {&read_text<ComponentType>, &read_value<ComponentType>}) {
      auto v = reader(c.json);
      ASSERT_TRUE(v) << c.json << ": " << v.error().to_string();
      EXPECT_EQ(*v, c.component) << c.json;
    }
    auto e = read_text<ReasoningEventType>(c.json);
    ASSERT_TRUE(e) << c.json;
    EXPECT_EQ(*e, c.event) << c.json;
  }
  // A catch-all is written as the catch-all, not as received.
  EXPECT_EQ(json::to_text(*read_text<ComponentType>(R"("Observation")")), R"("unknown")");
}

TEST(Vocabularies, OtherKindsAreRefused) {
  struct Case {
    std::string json;
    std::string from_text;   // without position
    std::string from_value;
  };
  const Case cases[] = {
      {"5", "expected value", "invalid type: integer `5`, expected string or map"},
      {"null", "expected value", "invalid type: null, expected string or map"},
      {"[\"observation\"]", "expected value", "invalid type: sequence, expected string or map"},
      {R"({"observation":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"observation":null,"context":null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    auto t = read_text<ComponentType>(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_EQ(t.error().message(), c.from_text) << c.json;
    auto v = read_value<ReasoningEventType>(c.json);
    ASSERT_FALSE(v) << c.json;
    EXPECT_EQ(v.error().to_string(), c.from_value) << c.json;
  }
}

TEST(Vocabularies, StrictLookupHasNoFallback) {
  EXPECT_EQ(from_wire_str<ReasoningEventType>("UNKNOWN"), ReasoningEventType::Unknown);
  EXPECT_EQ(from_wire_str<ReasoningEventType>("LLM_CALL"), ReasoningEventType::LlmCall);
  for (std::string_view text : {"unknown", "", "LLM_CALL ", "llm_call", "Thought_Start"})
    EXPECT_FALSE(from_wire_str<ReasoningEventType>(text)) << text;
}

TEST(Vocabularies, ClosedEnumerationsRefuseUnknownNames) {
  auto ok = read_text<LlmCallStatus>(R"("rate_limited")");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, LlmCallStatus::RateLimited);
  EXPECT_EQ(read_value<LlmCallStatus>(R"({"timeout":null})"), LlmCallStatus::Timeout);
  auto bad = read_value<LlmCallStatus>(R"("OK")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "unknown variant `OK`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, "
            "`instructor_retry`, `other_error`");
  for (std::string_view level : {R"("FULL_TRACES")", R"("")", R"("Generic")"}) {
    auto l = read_text<TraceLevel>(level);
    ASSERT_FALSE(l) << level;
    EXPECT_TRUE(l.error().message().ends_with("expected one of `generic`, `detailed`, `full_traces`")) << l.error().message();
  }
}

std::expected<LlmCallSummary, json::Error> summary(std::string_view data) {
  auto v = json::parse(data);
  EXPECT_TRUE(v) << data;
  return LlmCallSummary::from_value(*v);
}

TEST(LlmCallSummary, ReadsAModelCall) {
  auto s = summary(
      R"({"handler_name":"h","service_name":"s","duration_ms":12,"status":"ok","attempt_index":0,"step_point":"x",)"
      R"("timestamp":"2025-03-01 12:00:00 +02:00","prompt_tokens":-5,"completion_tokens":2147483647,"cost_usd":0.25,)"
      R"("parent_event_type":"NOT_A_NAME","parent_attempt_index":null,"model":"m","response_text":"r"})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->duration_ms, 12.0);
  EXPECT_EQ(s->prompt_tokens, -5);
  EXPECT_EQ(s->completion_tokens, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(s->cost_usd, 0.25);
  EXPECT_EQ(s->parent_event_type, ReasoningEventType::Unknown);
  EXPECT_FALSE(s->parent_attempt_index);
  EXPECT_FALSE(s->prompt);
  ASSERT_TRUE(s->timestamp);
  EXPECT_EQ(s->timestamp->offset_seconds, 7200);
  EXPECT_EQ(dadur_base::rfc3339::format(s->timestamp->instant), "2025-03-01T10:00:00Z");
  auto no_ts = summary(R"({"handler_name":"h","service_name":"s","duration_ms":1.5,"status":"timeout","attempt_index":4294967295,"timestamp":null})");
  ASSERT_TRUE(no_ts) << no_ts.error().to_string();
  EXPECT_FALSE(no_ts->timestamp);
  EXPECT_EQ(no_ts->attempt_index, 4294967295u);
}

TEST(LlmCallSummary, Refusals) {
  const std::string base = R"("handler_name":"h","service_name":"s","duration_ms":1,"status":"ok")";
  const std::pair<std::string, std::string> cases[] = {
      {"{" + base + "}", "missing field `attempt_index`"},
      {R"({"service_name":"s","duration_ms":1,"attempt_index":0})", "missing field `handler_name`"},
      {R"({"handler_name":"h","service_name":"s","duration_ms":1,"attempt_index":0})", "missing field `status`"},
      {"{" + base + R"(,"attempt_index":0,"prompt_tokens":12.0})", "invalid type: floating point `12.0`, expected i32"},
      {"{" + base + R"(,"attempt_index":0,"prompt_tokens":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"{" + base + R"(,"attempt_index":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"attempt_index":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"handler_name":"h","service_name":"s","duration_ms":null,"status":"ok","attempt_index":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"handler_name":"h","service_name":"s","duration_ms":null,"status":"ok","attempt_index":0})",
       "invalid type: null, expected f64"},
      {"{" + base + R"(,"attempt_index":0,"timestamp":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"{" + base + R"(,"attempt_index":0,"timestamp":"2025-03-01T10:00:00"})", "premature end of input"},
      {R"({"handler_name":"h","service_name":"s","duration_ms":1,"status":"OK","attempt_index":0})",
       "unknown variant `OK`, expected one of `ok`, `timeout`, `rate_limited`, `model_not_available`, `instructor_retry`, `other_error`"},
      {"{" + base + R"(,"attempt_index":0,"model":5})", "invalid type: integer `5`, expected a string"},
      {"[]", "invalid length 0, expected struct LlmCallSummary with 22 elements"},
      {"\"x\"", R"(invalid type: string "x", expected struct LlmCallSummary)"},
  };
  for (const auto& [data, message] : cases) {
    auto s = summary(data);
    ASSERT_FALSE(s) << data;
    EXPECT_EQ(s.error().to_string(), message) << data;
  }
}

TraceComponent component_with(ReasoningEventType type, std::string_view data) {
  TraceComponent c;
  c.event_type = type;
  auto v = json::parse(data);
  EXPECT_TRUE(v && v->is_object()) << data;
  c.data = *v->as_object();
  return c;
}

TEST(CostSummary, TakesTheTotalsOfAnActionResult) {
  using R = ReasoningEventType;
  struct Case {
    R type;
    std::string data;
    CostSummary expected;
  };
  const Case cases[] = {
      {R::ActionResult, R"({"llm_calls":3,"tokens_total":1200,"cost_usd":0.5})", {3, 1200, 0.5}},
      {R::ActionResult, R"({"cost_usd":"0.5","cost_cents":25})", {std::nullopt, std::nullopt, 0.25}},
      {R::ActionResult, R"({"cost_usd":0.1,"cost_cents":99})", {std::nullopt, std::nullopt, 0.1}},
      {R::ActionResult, R"({"cost_cents":"25"})", {}},
      {R::ActionResult, R"({"llm_calls":3.0,"tokens_total":"7"})", {}},
      {R::ActionResult, R"({"llm_calls":-2,"tokens_total":2147483647})", {-2, 2147483647, std::nullopt}},
      // A figure outside the signed 32-bit range is left absent, never cut to its low bits.
      {R::ActionResult, R"({"tokens_total":4294967297,"llm_calls":2147483648})", {}},
      {R::ActionResult, R"({"tokens_total":-2147483649,"llm_calls":-2147483648})", {-2147483648, std::nullopt, std::nullopt}},
      {R::ActionResult, R"({"tokens_total":99999999999999999999999})", {}},
      {R::ActionResult, R"({"llm_calls":1e2})", {}},
      // A cost beyond binary64 is left absent too, never infinity; a usd figure that is there
      // but unreadable is not replaced by the cents.
      {R::ActionResult, R"({"cost_usd":1e400})", {}},
      {R::ActionResult, R"({"cost_usd":-1e400,"llm_calls":2})", {2, std::nullopt, std::nullopt}},
      {R::ActionResult, R"({"cost_usd":1e400,"cost_cents":25})", {}},
      {R::ActionResult, R"({"cost_cents":1e400})", {}},
      {R::ActionResult, R"({"cost_usd":1.7976931348623157e308})", {std::nullopt, std::nullopt, 1.7976931348623157e308}},
      {R::ActionResult, R"({})", {}},
      {R::LlmCall, R"({"llm_calls":3,"cost_usd":1})", {}},
      {R::Unknown, R"({"llm_calls":3})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(component_with(c.type, c.data).cost_summary(), c.expected) << c.data;
  }
}

// Through a batch such a cost never gets that far: the batch reader refuses a number beyond
// binary64 before any figure is taken (the figures above serve data parsed otherwise).
TEST(CostSummary, TheBatchReaderRefusesACostBeyondBinary64) {
  using namespace dadur_persist::schema::testing;
  for (const std::string data : {R"({"cost_usd":1e400,"llm_calls":4})", R"({"cost_cents":-1e400,"llm_calls":4})"}) {
    const std::string body =
        batch_json("[" + event_json(trace_json("", "2.7.0", "[" + component_json(data, "ACTION_RESULT") + "]")) + "]");
    auto batch = BatchEnvelope::from_json(body);
    ASSERT_FALSE(batch.has_value()) << data;
    EXPECT_NE(batch.error().to_string().find("number out of range"), std::string::npos) << batch.error().to_string();
  }
  // The largest finite cost is read, and kept.
  const std::string body = batch_json(
      "[" + event_json(trace_json("", "2.7.0", "[" + component_json(R"({"cost_usd":1.7976931348623157e308})", "ACTION_RESULT") + "]")) +
      "]");
  auto batch = BatchEnvelope::from_json(body);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  EXPECT_EQ(std::get<CompleteTraceEvent>(batch->events.at(0)).trace.components.at(0).cost_summary().cost_usd,
            1.7976931348623157e308);
}

}  // namespace
}  // namespace dadur_persist::schema
