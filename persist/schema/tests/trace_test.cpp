#include "persist/schema/trace.hpp"

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "persist/schema/envelope.hpp"
#include "persist/schema/tests/fixtures.hpp"

namespace dadur_persist::schema {
namespace {

using namespace dadur_persist::schema::testing;
namespace json = dadur_base::json;

CompleteTrace read(std::string_view text) {
  auto t = CompleteTrace::from_json(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << t.error().to_string();
  return t ? std::move(*t) : CompleteTrace{};
}

std::string read_error(std::string_view text) {
  auto t = CompleteTrace::from_json(text);
  EXPECT_FALSE(t.has_value()) << text;
  return t ? std::string() : t.error().to_string();
}

// The message without its position.
std::string bare(const std::string& message) { return message.substr(0, message.find(" at line ")); }

TEST(CompleteTrace, DefaultsAndTheirWriting) {
  std::string text = trace_json();
  text.erase(text.find(R"(,"trace_schema_version":"2.7.0")"), std::string_view(R"(,"trace_schema_version":"2.7.0")").size());
  auto t = read(text);
  EXPECT_EQ(t.trace_schema_version, "2.7.legacy");
  EXPECT_TRUE(t.trace_schema_version.is_builtin());
  EXPECT_EQ(t.cohort_scope, "federation");
  EXPECT_FALSE(t.task_id);
  EXPECT_FALSE(t.deployment_profile);
  auto out = t.to_json();
  EXPECT_NE(out.find(R"("trace_schema_version":"2.7.legacy")"), std::string::npos);
  EXPECT_EQ(out.find("cohort_scope"), std::string::npos);

  // "federation" given and left out write the same; "self" and the empty text are written.
  EXPECT_EQ(read(trace_json(R"(,"cohort_scope":"federation")")).to_json(), read(trace_json()).to_json());
  auto self = read(trace_json(R"(,"cohort_scope":"self","cohort_target_id":"fam-1")"));
  EXPECT_NE(self.to_json().find(R"("cohort_scope":"self","cohort_target_id":"fam-1")"), std::string::npos);
  auto empty = read(trace_json(R"(,"cohort_scope":"")"));
  EXPECT_EQ(empty.cohort_scope, "");
  EXPECT_NE(empty.to_json().find(R"("cohort_scope":"")"), std::string::npos);

  // Optional members given as null are absent and left out.
  auto nulls = read(trace_json(R"(,"task_id":null,"deployment_profile":null,"pqc_key_id":null)"));
  EXPECT_FALSE(nulls.task_id);
  EXPECT_EQ(nulls.to_json(), read(trace_json()).to_json());

  // Any version text is kept.
  auto v = read(trace_json("", "9.9"));
  EXPECT_EQ(v.trace_schema_version, "9.9");
  EXPECT_NE(v.to_json().find(R"("trace_schema_version":"9.9")"), std::string::npos);
}

TEST(CompleteTrace, WriterOutput) {
  auto t = read(trace_json(R"(,"deployment_profile":{"agent_role":"a","agent_template":"t","deployment_domain":"d",)"
                           R"("deployment_type":"ty","deployment_trust_mode":"m"},"task_id":"k","signature_ml_dsa_65":"bWw=")",
                           "2.7.9",
                           R"([{"data":{"b":1,"a":2.50,"b":3},"timestamp":"2025-03-01 10:00:00+00:00",)"
                           R"("event_type":"LLM_CALL","component_type":"llm_call"},)"
                           R"({"component_type":"Observation","event_type":"llm_call","timestamp":"2025-03-01T10:00:00Z","data":{},"agent_id_hash":"h2"}])"));
  EXPECT_EQ(t.to_json(),
            R"({"trace_id":"tr-1","thought_id":"th-1","task_id":"k","agent_id_hash":"abc","started_at":"2025-03-01T10:00:00Z",)"
            R"("completed_at":"2025-03-01t10:00:01.5z","trace_level":"generic","trace_schema_version":"2.7.9","components":[)"
            R"({"component_type":"llm_call","event_type":"LLM_CALL","timestamp":"2025-03-01 10:00:00+00:00","data":{"a":2.50,"b":3}},)"
            R"({"component_type":"unknown","event_type":"UNKNOWN","timestamp":"2025-03-01T10:00:00Z","data":{},"agent_id_hash":"h2"}],)"
            R"("deployment_profile":{"agent_role":"a","agent_template":"t","deployment_domain":"d","deployment_type":"ty",)"
            R"("deployment_region":null,"deployment_trust_mode":"m"},"signature":"c2ln","signature_key_id":"agent-abcdefghij",)"
            R"("signature_ml_dsa_65":"bWw="})");
  // The value form has the same members; read back, the text gives the record again.
  auto parsed = json::parse(t.to_json());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(t.to_value(), *parsed);
  EXPECT_EQ(read(t.to_json()), t);
  // The profile's value always has six members.
  auto profile = t.deployment_profile->to_value();
  ASSERT_TRUE(profile.is_object());
  EXPECT_EQ(profile.as_object()->size(), 6u);
  EXPECT_TRUE(profile["deployment_region"].is_null());
}

TEST(CompleteTrace, ReadingRefusals) {
  struct Case {
    std::string text;
    std::string message;  // without position
  };
  const std::string comp_tail = R"(,"timestamp":"2025-03-01T10:00:00Z"})";
  const Case cases[] = {
      {"null", "invalid type: null, expected struct CompleteTrace"},
      {R"("x")", R"(invalid type: string "x", expected struct CompleteTrace)"},
      {R"({"trace_id":"x"})", "missing field `thought_id`"},
      {R"({"trace_id":"a","trace_id":"a"})", "duplicate field `trace_id`"},
      {trace_json(R"(,"cohort_scope":null)"), "invalid type: null, expected a string"},
      {trace_json(R"(,"trace_id":"again")"), "duplicate field `trace_id`"},
      {trace_json().replace(trace_json().find(R"("2.7.0")"), 7, "null"), "invalid type: null, expected a string"},
      {trace_json(R"(,"components":[])"), "duplicate field `components`"},
      {trace_json("", "2.7.0", "null"), "invalid type: null, expected a sequence"},
      {trace_json("", "2.7.0", R"([{"component_type":"x","event_type":"X","data":[])" + comp_tail + "]"),
       "invalid type: sequence, expected a map"},
      {trace_json("", "2.7.0", R"([{"component_type":"x","event_type":"X","data":null)" + comp_tail + "]"),
       "invalid type: null, expected a map"},
      {trace_json("", "2.7.0", R"([{"component_type":"x","event_type":"X","data":"d")" + comp_tail + "]"),
       R"(invalid type: string "d", expected a map)"},
      {trace_json("", "2.7.0", R"([{"component_type":"x","event_type":"X","data":{}}])"), "missing field `timestamp`"},
      {trace_json("", "2.7.0", R"([{"component_type":"x","event_type":"X","timestamp":"2025-03-01T10:00:00","data":{}}])"),
       "premature end of input"},
      {trace_json("", "2.7.0", R"([{"component_type":5,"event_type":"X","timestamp":"2025-03-01T10:00:00Z","data":{}}])"),
       "expected value"},
      {trace_json("", "2.7.0", R"([{"component_type":{"observation":1},"event_type":"X","timestamp":"2025-03-01T10:00:00Z","data":{}}])"),
       "invalid type: integer `1`, expected unit"},
      {trace_json(R"(,"deployment_profile":{"agent_role":"a","agent_template":"t","deployment_domain":"d","deployment_type":"ty"})"),
       "missing field `deployment_trust_mode`"},
      {trace_json(R"(,"deployment_profile":["a","b","c","d"])"),
       "invalid length 4, expected struct DeploymentProfile with 6 elements"},
      {trace_json(R"(,"deployment_profile":["a","b","c","d","e"])"),
       "invalid length 5, expected struct DeploymentProfile with 6 elements"},
      {trace_json(R"(,"started_at":5)"), "duplicate field `started_at`"},
      {R"({"started_at":5})", "invalid type: integer `5`, expected a string"},
      {R"({"trace_level":"FULL_TRACES"})", "unknown variant `FULL_TRACES`, expected one of `generic`, `detailed`, `full_traces`"},
      {R"({"trace_level":""})", "unknown variant ``, expected one of `generic`, `detailed`, `full_traces`"},
      {R"(["a","b",null,"c","2025-03-01T10:00:00Z","2025-03-01T10:00:00Z","generic","2.7.0",[]])",
       "invalid length 12, expected struct CompleteTrace with 17 elements"},
      {R"(["a","b",null,"c","2025-03-01T10:00:00Z","2025-03-01T10:00:00Z","generic"])",
       "invalid length 8, expected struct CompleteTrace with 17 elements"},
      {trace_json() + "x", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(bare(read_error(c.text)), c.message) << c.text;
}

TEST(CompleteTrace, PositionalForms) {
  const std::string head = R"(["a","b",null,"c","2025-03-01T10:00:00Z","2025-03-01T10:00:00Z","generic")";
  // 14 elements: through signature_key_id, with the defaults in between.
  auto t = read(head + R"(,"2.7.0",[],null,"federation",null,"sig","key"])");
  EXPECT_EQ(t.signature_key_id, "key");
  EXPECT_EQ(t.cohort_scope, "federation");
  // All 17, with a component and a profile in their array forms.
  auto full = read(head + R"(,"3.0.0",[["context",{"ROUND_COMPLETE":null},"2025-03-01T10:00:00Z",{"x":[1]}]],)"
                          R"(["r","t","d","ty",null,"m"],"self","c","sig","key","ml","pk","pq"])");
  ASSERT_EQ(full.components.size(), 1u);
  EXPECT_EQ(full.components[0].component_type, ComponentType::Context);
  EXPECT_EQ(full.components[0].event_type, ReasoningEventType::RoundComplete);
  EXPECT_FALSE(full.components[0].agent_id_hash);
  ASSERT_TRUE(full.deployment_profile);
  EXPECT_FALSE(full.deployment_profile->deployment_region);
  EXPECT_EQ(full.pqc_key_id, "pq");
  // The object form of the same trace reads equal.
  EXPECT_EQ(read(full.to_json()), full);
  // More than 17 elements are refused.
  EXPECT_EQ(bare(read_error(head + R"(,"3.0.0",[],null,"self","c","sig","key","ml","pk","pq",1])")), "trailing characters");
}

TEST(CompleteTrace, ComponentsAndData) {
  auto t = read(trace_json("", "2.7.0",
                           R"([{"component_type":"OBSERVATION","event_type":"llm_call","timestamp":"2025-03-01T10:00:00Z",)"
                           R"("data":{"b":1,"a":2,"b":3},"agent_id_hash":null,"note":{"x":[]}}])"));
  ASSERT_EQ(t.components.size(), 1u);
  const auto& c = t.components[0];
  EXPECT_EQ(c.component_type, ComponentType::Unknown);
  EXPECT_EQ(c.event_type, ReasoningEventType::Unknown);
  EXPECT_FALSE(c.agent_id_hash);
  EXPECT_EQ(json::to_text(json::Value(c.data)), R"({"a":2,"b":3})");
  // An empty components list is read and written back as an empty array.
  auto none = read(trace_json("", "2.7.0", "[]"));
  EXPECT_TRUE(none.components.empty());
  EXPECT_NE(none.to_json().find(R"("components":[])"), std::string::npos);
}

TEST(CompleteTrace, TextAndBufferedReadingsAgree) {
  const std::string traces[] = {
      trace_json(),
      trace_json(R"(,"cohort_scope":"self","task_id":null,"note":[1,2])", "2.7.9",
                 "[" + component_json(R"({"z":{"y":[1,2.0,"x"]},"a":null})") + "]"),
      R"(["a","b",null,"c","2025-03-01T10:00:00Z","2025-03-01T10:00:00Z","generic","2.7.0",[],null,"federation",null,"sig","key"])",
  };
  for (const auto& text : traces) {
    auto alone = read(text);
    auto batch = BatchEnvelope::read_json(batch_json("[" + event_json(text) + "]"));
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_EQ(std::get<CompleteTraceEvent>(batch->events.at(0)).trace, alone);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    auto from_value = CompleteTrace::from_value(*value);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, alone);
  }
}

}  // namespace
}  // namespace dadur_persist::schema
