// Operations that later parts of the store fill in answer "not implemented" with their name.
#include <gtest/gtest.h>

#include "persist/store/sqlite.hpp"

namespace {

using namespace dadur_persist::store;

TEST(BackendSlots, UnfilledOperationsNameThemselves) {
  auto opened = SqliteBackend::open_in_memory();
  ASSERT_TRUE(opened.has_value());
  const Backend& b = **opened;
  const std::pair<std::string, std::string> cases[] = {
      {b.resolve_identity_for_occurrence("o").error().to_string(), "not implemented: resolve_identity_for_occurrence"},
      {b.admission_family_key_ids("i").error().to_string(), "not implemented: admission_family_key_ids"},
      {b.admission_community_key_ids("i").error().to_string(), "not implemented: admission_community_key_ids"},
      {b.insert_trace_events_batch({}).error().to_string(), "not implemented: insert_trace_events_batch"},
      {b.insert_trace_llm_calls_batch({}).error().to_string(), "not implemented: insert_trace_llm_calls_batch"},
      {b.delete_traces_for_agent("a", "k", false).error().to_string(), "not implemented: delete_traces_for_agent"},
      {b.delete_traces_for_agent_id_hash("a").error().to_string(), "not implemented: delete_traces_for_agent_id_hash"},
      {b.fetch_trace_events_page(0, 10, std::nullopt).error().to_string(), "not implemented: fetch_trace_events_page"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
