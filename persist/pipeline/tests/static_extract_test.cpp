#include <gtest/gtest.h>

#include <string>

#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/pipeline/extract/static_extract.hpp"

namespace json = dadur_base::json;
namespace features = dadur_persist::pipeline::extract::features;
using dadur_persist::pipeline::extract::static_extract::extract_features;

namespace {

features::Features extract(std::string_view trace, features::DeclaredCohortAxes declared = {}) {
  return extract_features(json::parse(trace).value(), std::move(declared));
}

dadur_base::rfc3339::Instant at(std::string_view text) { return dadur_base::rfc3339::parse_strict(text)->instant; }

}  // namespace

TEST(ExtractFeatures, TypicalTrace) {
  features::DeclaredCohortAxes declared;
  declared.agent_role = "assistant";
  declared.deployment_region = "eu";
  auto f = extract(R"({"trace_id":"t","components":[
    {"event_type":"THOUGHT_START","timestamp":"2025-01-02T03:04:05Z","data":{}},
    {"event_type":"SNAPSHOT_AND_CONTEXT","timestamp":"2025-01-02T03:04:06.5Z","data":{
      "relevant_memories":[1,2,3],"context_tokens":1200,"conversation_history":["a","b","c","d"],
      "models_used":["llama-70b"]}},
    {"event_type":"ASPDMA_RESULT","timestamp":"2025-01-02T03:04:07Z","data":{"action_options":[1,2,3,4,5]}},
    {"event_type":"CONSCIENCE_RESULT","timestamp":"2025-01-02T03:04:08Z","data":{"checks":[1,2,3,4,5,6]}},
    {"event_type":"ACTION_RESULT","timestamp":"2025-01-02T03:04:09Z","data":{"ok":true}}]})",
                   declared);
  EXPECT_EQ(f.step_timestamps.thought_start, at("2025-01-02T03:04:05Z"));
  EXPECT_EQ(f.step_timestamps.snapshot, at("2025-01-02T03:04:06.5Z"));
  EXPECT_EQ(f.step_timestamps.aspdma, at("2025-01-02T03:04:07Z"));
  EXPECT_EQ(f.step_timestamps.conscience, at("2025-01-02T03:04:08Z"));
  EXPECT_EQ(f.step_timestamps.action_result, at("2025-01-02T03:04:09Z"));
  EXPECT_FALSE(f.step_timestamps.dma_results || f.step_timestamps.idma || f.step_timestamps.tsaspdma);
  EXPECT_EQ(f.observation_weights.memory_count, 3u);
  EXPECT_EQ(f.observation_weights.context_tokens, 1200u);
  EXPECT_EQ(f.observation_weights.conversation_turns, 4u);
  EXPECT_EQ(f.observation_weights.alternatives_considered, 5u);
  EXPECT_EQ(f.observation_weights.conscience_checks_count, 6u);
  EXPECT_EQ(f.models_used, std::vector<std::string>{"llama-70b"});
  EXPECT_EQ(f.model_class, features::ModelClass::named_model("llama-70b"));
  EXPECT_EQ(json::to_text(json::Value(f.component_blobs)),
            R"({"action_result":{"ok":true},"aspdma_result":{"action_options":[1,2,3,4,5]},)"
            R"("conscience_result":{"checks":[1,2,3,4,5,6]}})");
  EXPECT_EQ(f.total_tokens, 1200u);
  EXPECT_EQ(f.cost_estimate, 0.0);
  EXPECT_EQ(f.declared, declared);
}

TEST(ExtractFeatures, EmptyRecordForTracesWithoutComponents) {
  for (auto trace : {R"({})", R"({"components":[]})", R"({"components":{"a":1}})", R"([1,2])", R"("text")",
                     R"({"components":[5,"x",null]})"}) {
    auto f = extract(trace);
    EXPECT_EQ(f, features::Features{}) << trace;
    EXPECT_TRUE(f.model_class.is_unknown());
  }
}

TEST(ExtractFeatures, ComponentWithoutDataIsReadFromItsOwnKeys) {
  auto f = extract(R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","relevant_memories":[1,2]}]})");
  EXPECT_EQ(f.observation_weights.memory_count, 2u);
  auto null_data = extract(R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":null,"relevant_memories":[1]}]})");
  EXPECT_FALSE(null_data.observation_weights.memory_count);
}

TEST(ExtractFeatures, FirstBlobWinsLastTimestampWins) {
  auto f = extract(R"({"components":[
    {"event_type":"DMA_RESULTS","timestamp":"2025-01-01T00:00:00Z","data":{"n":1}},
    {"event_type":"DMA_RESULTS","timestamp":"2025-01-01T00:00:01+02:00","data":{"n":2}},
    {"event_type":"IDMA_RESULT","timestamp":"not a time","data":{"models_used":["m2"]}},
    {"event_type":"dma_results","data":{"models_used":["m3"]}}]})");
  EXPECT_EQ(json::to_text(json::Value(f.component_blobs)), R"({"dma_results":{"n":1},"idma_result":{"models_used":["m2"]}})");
  EXPECT_EQ(f.step_timestamps.dma_results, at("2024-12-31T22:00:01Z"));
  EXPECT_FALSE(f.step_timestamps.idma);
  EXPECT_EQ(f.models_used, (std::vector<std::string>{"m2", "m3"}));
}

TEST(ExtractFeatures, ContextTokenRules) {
  struct Case {
    const char* data;
    std::optional<std::uint32_t> tokens;
  };
  const Case cases[] = {
      {R"({"context_tokens":-1,"total_tokens":500})", std::nullopt},
      {R"({"context_tokens":"1200","total_tokens":500})", 500},
      {R"({"context_tokens":12.0,"total_tokens":7})", 7},
      {R"({"context_tokens":1e3,"gathered_context":"0123456789"})", 2},
      {R"({"gathered_context":"0123456789"})", 2},
      {R"({"gathered_context":5})", std::nullopt},
      {R"({"context_tokens":0})", 0},
      {R"({"context_tokens":4294967295})", 4294967295u},
      // Counts beyond 32 bits are not cut to their low bits: the weight stays as it was.
      {R"({"context_tokens":4294967301,"total_tokens":9})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = extract(std::string(R"({"components":[{"event_type":"SNAPSHOT_AND_CONTEXT","data":)") + c.data + "}]}");
    EXPECT_EQ(f.observation_weights.context_tokens, c.tokens) << c.data;
    EXPECT_EQ(f.total_tokens, c.tokens.value_or(0)) << c.data;
  }
}

TEST(ExtractFeatures, ConscienceAndAlternativesRules) {
  auto checks = [](std::string_view data) {
    return extract(std::string(R"({"components":[{"event_type":"CONSCIENCE_RESULT","data":)") + std::string(data) + "}]}")
        .observation_weights.conscience_checks_count;
  };
  EXPECT_EQ(checks(R"({"checks":[]})"), 0u);
  EXPECT_EQ(checks(R"({"checks":"x","ethical_checks":[1,2]})"), 2u);
  EXPECT_EQ(checks(R"({"entropy_passed":false,"coherence_passed":null})"), 2u);
  EXPECT_EQ(checks(R"({"other":1})"), std::nullopt);

  // A later component of the same type replaces what it supplies and keeps the rest.
  auto f = extract(R"({"components":[
    {"event_type":"CONSCIENCE_RESULT","data":{"checks":[1,2,3]}},
    {"event_type":"CONSCIENCE_RESULT","data":{"unrelated":1}},
    {"event_type":"ASPDMA_RESULT","data":{"evaluated_actions":[1],"alternatives":[1,2]}},
    {"event_type":"ASPDMA_RESULT","data":{"action_options":{}}}]})");
  EXPECT_EQ(f.observation_weights.conscience_checks_count, 3u);
  EXPECT_EQ(f.observation_weights.alternatives_considered, 1u);
}

TEST(ExtractFeatures, ModelNames) {
  auto f = extract(R"({"components":[{"event_type":"X","data":{"models_used":["m1",5,"m1"]}},)"
                   R"({"event_type":"LLM_CALL","data":{"models_used":[""]}}]})");
  EXPECT_EQ(f.models_used, (std::vector<std::string>{"m1", "m1", ""}));
  EXPECT_EQ(f.model_class, features::ModelClass::named_model("m1"));
  auto empty_name = extract(R"({"components":[{"data":{"models_used":[""]}}]})");
  EXPECT_EQ(empty_name.model_class, features::ModelClass::named_model(""));
}
