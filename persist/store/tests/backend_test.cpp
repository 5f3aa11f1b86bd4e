// The back-end interface's defaults: an operation a back end does not provide answers "not
// implemented" with its name; and the batch write's check of its model-call links.
#include <gtest/gtest.h>

#include "persist/store/backend.hpp"

namespace {

using namespace dadur_persist::store;

// A back end with only the operations every back end must provide.
class Minimal final : public Backend {
 public:
  Result<std::optional<backend::RegisteredPublicKey>> lookup_public_key(std::string_view) const override {
    return std::nullopt;
  }
  Result<backend::PublicKeySample> sample_public_keys(std::uint64_t) const override { return backend::PublicKeySample{}; }
  Result<void> run_migrations() const override { return {}; }
};

TEST(BackendSlots, UnfilledOperationsNameThemselves) {
  const Minimal m;
  const Backend& b = m;
  const std::pair<std::string, std::string> cases[] = {
      {b.resolve_identity_for_occurrence("o").error().to_string(), "not implemented: resolve_identity_for_occurrence"},
      {b.admission_family_key_ids("i").error().to_string(), "not implemented: admission_family_key_ids"},
      {b.admission_community_key_ids("i").error().to_string(), "not implemented: admission_community_key_ids"},
      {b.insert_trace_events_batch({}).error().to_string(), "not implemented: insert_trace_events_batch"},
      {b.insert_trace_llm_calls_batch({}).error().to_string(), "not implemented: insert_trace_llm_calls_batch"},
      {b.insert_trace_batch({}).error().to_string(), "not implemented: insert_trace_batch"},
      {b.delete_traces_for_agent("a", "k", false).error().to_string(), "not implemented: delete_traces_for_agent"},
      {b.delete_traces_for_agent_id_hash("a").error().to_string(), "not implemented: delete_traces_for_agent_id_hash"},
      {b.fetch_trace_events_page(0, 10, std::nullopt).error().to_string(), "not implemented: fetch_trace_events_page"},
      {b.put_fountain_content({}, {}).error().to_string(), "not implemented: put_fountain_content"},
      {b.put_aggregated_tier({}, {}, {}, 0).error().to_string(), "not implemented: put_aggregated_tier"},
      {b.get_fountain_content("c", "k").error().to_string(), "not implemented: get_fountain_content"},
      {b.list_held_fountain_content("p").error().to_string(), "not implemented: list_held_fountain_content"},
      {b.get_aggregation("a").error().to_string(), "not implemented: get_aggregation"},
      {b.list_aggregations_at_level(0, 1).error().to_string(), "not implemented: list_aggregations_at_level"},
      {b.evict_fountain_content_to_tier("c", "k", FountainTier::T2).error().to_string(),
       "not implemented: evict_fountain_content_to_tier"},
      {b.evict_fountain_content_hard_delete("c", "k").error().to_string(),
       "not implemented: evict_fountain_content_hard_delete"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  EXPECT_TRUE(b.update_features_batch({}).has_value());
}

TEST(BatchLinks, EachModelCallRowNamesAnLlmCallEventRowOfTheBatch) {
  decompose::Decomposed rows;
  rows.events.resize(2);
  rows.events[1].event_type = dadur_persist::schema::ReasoningEventType::LlmCall;
  rows.llm_calls.resize(1);
  struct Case {
    std::vector<std::size_t> links;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{1}, nullptr},
      {{}, "backend: insert trace batch: 1 model-call rows but 0 event links"},
      {{0}, "backend: insert trace batch: model-call row 0 is not linked to an LLM_CALL event row of the batch"},
      {{2}, "backend: insert trace batch: model-call row 0 is not linked to an LLM_CALL event row of the batch"},
  };
  for (const auto& c : cases) {
    rows.llm_call_events = c.links;
    auto r = backend::check_batch_links(rows);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

}  // namespace
