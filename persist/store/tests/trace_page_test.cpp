// The trace event page on both back ends: keyset pages over event_id, optionally of one agent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;

class TracePage : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam(), /*sqlite_file=*/true);
    const TraceEventRow rows[] = {
        event("a", "t1", ReasoningEventType::ThoughtStart, 0), event("b", "t1", ReasoningEventType::ThoughtStart, 1),
        event("a", "t2", ReasoningEventType::DmaResults, 2),   event("", "t3", ReasoningEventType::ThoughtStart, 3),
        event("a", "t2", ReasoningEventType::ActionResult, 4),
    };
    ASSERT_TRUE(d_->backend()->insert_trace_events_batch(rows).has_value());
  }

  std::vector<std::int64_t> ids(std::int64_t after, std::int64_t limit, std::optional<std::string_view> agent = {}) {
    auto page = d_->backend()->fetch_trace_events_page(after, limit, agent);
    EXPECT_TRUE(page.has_value()) << page.error().to_string();
    std::vector<std::int64_t> out;
    if (page) {
      for (const auto& [id, row] : *page) out.push_back(id);
    }
    return out;
  }

  std::unique_ptr<Dialect> d_;
};

TEST_P(TracePage, TheCursorVisitsEveryRowOnce) {
  const auto all = ids(0, 1000);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  std::vector<std::int64_t> walked;
  std::int64_t cursor = -5;  // below the smallest id starts at the first row
  for (int pages = 0; pages < 10; ++pages) {
    const auto page = ids(cursor, 2);
    if (page.empty()) break;
    EXPECT_LE(page.size(), 2u);
    walked.insert(walked.end(), page.begin(), page.end());
    cursor = page.back();
  }
  EXPECT_EQ(walked, all);
  EXPECT_TRUE(ids(all.back(), 10).empty());
  EXPECT_TRUE(ids(0, 0).empty());

  const auto first = d_->backend()->fetch_trace_events_page(0, 1, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[0].second, event("a", "t1", ReasoningEventType::ThoughtStart, 0));

  // A negative limit is bound as given: SQLite reads it as no bound, PostgreSQL refuses it.
  auto negative = d_->backend()->fetch_trace_events_page(all[1], -1, std::nullopt);
  if (d_->is_sqlite()) {
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->size(), 3u);
  } else {
    ASSERT_FALSE(negative.has_value());
    EXPECT_TRUE(negative.error().to_string().starts_with("backend: fetch_trace_events_page: ")) << negative.error().to_string();
  }
}

TEST_P(TracePage, AnAgentFilterMatchesItsTextExactly) {
  const auto all = ids(0, 1000);
  EXPECT_EQ(ids(0, 1000, "a"), (std::vector<std::int64_t>{all[0], all[2], all[4]}));
  EXPECT_EQ(ids(all[0], 1, "a"), (std::vector<std::int64_t>{all[2]}));
  EXPECT_EQ(ids(0, 1000, ""), (std::vector<std::int64_t>{all[3]}));
  EXPECT_TRUE(ids(0, 1000, "A").empty());

  // A row without agent never matches a filter; without one it is read, and its decoding fails
  // (the row's agent is a required field).
  must(d_->exec(fmt::format("INSERT INTO {} (trace_id, thought_id, event_type, ts, trace_level, payload) "
                            "VALUES ('t9', 'th', 'THOUGHT_START', '2024-05-01T13:00:00Z', 'generic', '{{}}')",
                            d_->t("zuzadezuz.trace_events"))));
  EXPECT_EQ(ids(0, 1000, "a").size(), 3u);
  auto unfiltered = d_->backend()->fetch_trace_events_page(0, 1000, std::nullopt);
  ASSERT_FALSE(unfiltered.has_value());
  EXPECT_NE(unfiltered.error().to_string().find("agent_id_hash"), std::string::npos) << unfiltered.error().to_string();
}

TEST_P(TracePage, ARowThatDoesNotDecodeFailsThePage) {
  must(d_->exec_with_cli(fmt::format(
      "UPDATE {} SET event_type = 'bogus' WHERE trace_id = 't2' AND event_type = 'DMA_RESULTS'", d_->t("zuzadezuz.trace_events"))));
  auto page = d_->backend()->fetch_trace_events_page(0, 1000, std::nullopt);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().to_string(), d_->is_sqlite()
                                          ? "backend: row map: conversion failure at index 5 from Text: unknown event_type: bogus"
                                          : "backend: unknown event_type in trace_events row: bogus");
  EXPECT_EQ(ids(0, 2).size(), 2u);  // the pages before it still read
}

INSTANTIATE_TEST_SUITE_P(BothDialects, TracePage, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

}  // namespace
