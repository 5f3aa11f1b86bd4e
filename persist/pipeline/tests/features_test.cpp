#include <gtest/gtest.h>

#include <string>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "base/src/rfc3339.hpp"
#include "base/src/json/record.hpp"
#include "persist/pipeline/extract/features.hpp"
#include "persist/pipeline/extract/static_extract.hpp"

namespace json = dadur_base::json;
namespace features = dadur_persist::pipeline::extract::features;

namespace {

const std::string kEmpty =
    R"({"declared":{"agent_role":null,"agent_template":null,"deployment_domain":null,"deployment_type":null,)"
    R"("deployment_region":null,"deployment_trust_mode":null},"step_timestamps":{"thought_start":null,)"
    R"("snapshot":null,"dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,)"
    R"("action_result":null},"observation_weights":{"memory_count":null,"context_tokens":null,)"
    R"("conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null},)"
    R"("models_used":[],"component_blobs":{},"cost_estimate":0.0,"total_tokens":0,"model_class":{"kind":"Unknown"}})";

std::string with(std::string_view key, std::string_view value) {
  auto v = json::parse(kEmpty).value();
  v.as_object()->set(std::string(key), json::parse(value).value());
  return json::to_text(v);
}

std::string error_of(std::string_view text) {
  auto f = json::from_text<features::Features>(text);
  EXPECT_FALSE(f.has_value()) << text;
  auto v = json::parse(text).value();
  auto from_value = json::from_value<features::Features>(v);
  EXPECT_FALSE(from_value.has_value()) << text;
  if (!f && !from_value) {
    EXPECT_EQ(f.error().message(), from_value.error().message()) << text;
  }
  return f ? "" : f.error().message();
}

}  // namespace

TEST(FeaturesJson, EmptyRecordWritesEveryKey) {
  features::Features f;
  EXPECT_EQ(json::to_text(f), kEmpty);
  EXPECT_EQ(json::to_value(f), json::parse(kEmpty).value());
  EXPECT_EQ(json::from_text<features::Features>(kEmpty), f);
}

TEST(FeaturesJson, ExtractedRecordRoundTrips) {
  features::DeclaredCohortAxes declared;
  declared.agent_role = "assistant";
  declared.deployment_trust_mode = "strict";
  auto trace = json::parse(R"({"components":[
    {"event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2025-01-02T12:00:00.5+01:00","data":{"context_tokens":99,
     "models_used":["m\u00e9"]}},
    {"event_type":"DMA_RESULTS","timestamp":"2025-01-02T12:00:01Z","data":{"score":1.50,"big":123456789012345678901}}]})")
                   .value();
  auto f = dadur_persist::pipeline::extract::static_extract::extract_features(trace, declared);
  auto text = json::to_text(f);
  EXPECT_NE(text.find(R"("snapshot":"2025-01-02T11:00:00.500Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("dma_results":"2025-01-02T12:00:01Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("component_blobs":{"dma_results":{"big":123456789012345678901,"score":1.50}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"model_class\":{\"kind\":\"Named\",\"value\":\"m\u00e9\"}"), std::string::npos) << text;
  auto back = json::from_text<features::Features>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(json::to_text(*back), text);
  EXPECT_EQ(json::to_value(f), json::parse(text).value());
  EXPECT_EQ(json::from_value<features::Features>(json::to_value(f)), f);
}

TEST(FeaturesJson, ReadsLeniently) {
  // Other keys are skipped and not written back; empty sub-records are all absent; offsets
  // convert to UTC; arrays stand for records.
  auto f = json::from_text<features::Features>(with("schema", "1"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(json::to_text(*f), kEmpty);
  EXPECT_TRUE(json::from_text<features::Features>(with("step_timestamps", R"({"x":1})")).has_value());
  auto steps = json::from_text<features::Features>(with("step_timestamps", R"({"idma":"2025-01-01T00:00:00+01:00"})"));
  ASSERT_TRUE(steps.has_value());
  EXPECT_EQ(dadur_base::rfc3339::format(*steps->step_timestamps.idma), "2024-12-31T23:00:00Z");
  auto arrays = json::from_text<features::Features>(
      R"([[null,null,null,null,null,null],[null,null,null,null,null,null,null,null],[1,2,3,4,5],["m"],{},0,2,["Named","m"]])");
  ASSERT_TRUE(arrays.has_value()) << arrays.error().to_string();
  EXPECT_EQ(arrays->observation_weights.conscience_checks_count, 5u);
  EXPECT_EQ(arrays->model_class, features::ModelClass::named_model("m"));
  for (auto mc : {R"({"kind":"Unknown","value":null})", R"({"value":null,"kind":"Unknown"})", R"(["Unknown",null])"})
    EXPECT_TRUE(json::from_text<features::Features>(with("model_class", mc)).has_value()) << mc;
}

TEST(FeaturesJson, Refusals) {
  auto without = [](std::string_view key) {
    auto v = json::parse(kEmpty).value();
    v.as_object()->erase(key);
    return json::to_text(v);
  };
  const std::pair<std::string, std::string> cases[] = {
      {without("component_blobs"), "missing field `component_blobs`"},
      {without("declared"), "missing field `declared`"},
      {R"([{},{},{}])", "invalid length 3, expected struct Features with 8 elements"},
      {with("step_timestamps", "[null,null]"), "invalid length 2, expected struct StepTimestamps with 8 elements"},
      {with("observation_weights", "[1]"), "invalid length 1, expected struct ObservationWeights with 5 elements"},
      {with("declared", "[]"), "invalid length 0, expected struct DeclaredCohortAxes with 6 elements"},
      {with("observation_weights", R"({"memory_count":-1})"), "invalid value: integer `-1`, expected u32"},
      {with("observation_weights", R"({"memory_count":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with("total_tokens", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {with("declared", "5"), "invalid type: integer `5`, expected struct DeclaredCohortAxes"},
      {with("models_used", R"(["a",1])"), "invalid type: integer `1`, expected a string"},
      {with("component_blobs", "[]"), "invalid type: sequence, expected a map"},
      {with("component_blobs", R"("x")"), R"(invalid type: string "x", expected a map)"},
      {with("model_class", R"({"kind":"Unknown","value":"x"})"),
       R"(invalid type: string "x", expected unit variant ModelClass::Unknown)"},
      {with("model_class", R"({"kind":"Named"})"), "missing field `value`"},
      {with("model_class", R"({"kind":"Big"})"), "unknown variant `Big`, expected `Unknown` or `Named`"},
      {with("model_class", R"({"value":"m"})"), "missing field `kind`"},
      {with("model_class", R"("Unknown")"), R"(invalid type: string "Unknown", expected adjacently tagged enum ModelClass)"},
      {with("step_timestamps", R"({"aspdma":"2025-13-01T00:00:00Z"})"), "input is out of range"},
      {"[]", "invalid length 0, expected struct Features with 8 elements"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
  auto twice = kEmpty;
  twice.insert(1, R"("models_used":[],)");
  EXPECT_EQ(json::from_text<features::Features>(twice).error().message(), "duplicate field `models_used`");
  EXPECT_TRUE(json::from_text<features::Features>(kEmpty + " x").error().to_string().starts_with("trailing characters"));
}
