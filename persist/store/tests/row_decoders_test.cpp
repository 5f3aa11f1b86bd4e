// The row decoders of both dialects over rows that another program wrote: the sqlite3 and psql
// command-line clients seed a table with the columns of the trace tables but none of their
// constraints, and the decoders read it back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "persist/store/tests/trace_fixtures.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;

// The values of one seeded row: the base row of the dialect with some columns replaced.
using Overrides = std::map<std::string, std::string>;

std::vector<std::string> split_columns(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t comma = list.find(", ", start);
    out.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 2;
  }
  return out;
}

// One case: the columns replaced, and what each dialect gives (a failure text that the message
// starts with, or "ok"); an empty expectation skips a dialect whose column cannot hold the value.
struct Case {
  Overrides overrides;
  std::string sqlite;
  std::string postgres;
};

class RowDecoders : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam(), /*sqlite_file=*/true);
    // SQLite: untyped columns, so every value keeps the storage class it is written with.
    // PostgreSQL: the columns' types without their NOT NULL and CHECK constraints.
    for (const auto& [scratch, table, columns] :
         {std::tuple{"decode_events", "zuzadezuz.trace_events", trace_rows::TRACE_EVENT_COLUMNS},
          std::tuple{"decode_calls", "zuzadezuz.trace_llm_calls", trace_rows::TRACE_LLM_CALL_COLUMNS}}) {
      must(d_->is_sqlite()
               ? d_->exec_with_cli(fmt::format("CREATE TABLE {} ({})", scratch, columns))
               : d_->exec_with_cli(fmt::format("CREATE TABLE {} AS SELECT {} FROM {} WITH NO DATA", scratch, columns, table)));
    }
  }

  // Seeds one row into `scratch` with the CLI and decodes it with `decode(row)`.
  template <typename Decode>
  auto seeded(const char* scratch, std::string_view columns, const Overrides& base, const Overrides& overrides,
              Decode&& decode) {
    std::vector<std::string> values;
    const auto names = split_columns(columns);
    for (const auto& name : names) {
      auto o = overrides.find(name);
      values.push_back(o != overrides.end() ? o->second : base.contains(name) ? base.at(name) : "NULL");
    }
    std::string list;
    for (std::size_t i = 0; i < values.size(); ++i) list += (i == 0 ? "" : ", ") + values[i];
    must(d_->exec_with_cli(fmt::format("DELETE FROM {0}; INSERT INTO {0} ({1}) VALUES ({2})", scratch, columns, list)));
    const std::string select = fmt::format("SELECT {} FROM {}", columns, scratch);
    using R = std::invoke_result_t<Decode, const sqlite::Statement*, const postgres::Row*>;
    R out;
    if (d_->is_sqlite()) {
      d_->sqlite()->with_connection([&](sqlite::Connection& c) {
        auto stmt = c.prepare(select);
        ASSERT_TRUE(stmt.has_value());
        ASSERT_TRUE(stmt->step().value());
        out = decode(&*stmt, nullptr);
      });
    } else {
      auto client = d_->postgres()->get_client();
      EXPECT_TRUE(client.has_value());
      auto rows = (*client)->query(select);
      EXPECT_TRUE(rows.has_value() && rows->size() == 1);
      const auto row = rows->row(0);
      out = decode(nullptr, &row);
    }
    return out;
  }

  // The decoded event row, or the failure's text.
  std::expected<TraceEventRow, std::string> event_row(const Overrides& overrides) {
    const bool lite = d_->is_sqlite();
    const Overrides base = {
        {"event_id", "7"},          {"trace_id", "'t'"},          {"thought_id", "'th'"},
        {"event_type", "'THOUGHT_START'"}, {"attempt_index", "0"}, {"ts", "'2024-05-01T12:00:00+00:00'"},
        {"agent_id_hash", "'a'"},   {"trace_level", "'generic'"}, {"payload", "'{}'"},
        {"signature", "'s'"},       {"signing_key_id", "'k'"},    {"signature_verified", lite ? "1" : "true"},
        {"schema_version", "'2.7.0'"}, {"pii_scrubbed", lite ? "0" : "false"},
        {"verification_source", "'persist'"}, {"cohort_scope", "'federation'"}};
    return seeded("decode_events", trace_rows::TRACE_EVENT_COLUMNS, base, overrides,
                  [](const sqlite::Statement* s, const postgres::Row* p) -> std::expected<TraceEventRow, std::string> {
                    if (s != nullptr) {
                      auto r = sqlite::sqlite_row_to_event_row(*s);
                      if (!r) return std::unexpected(r.error().message);
                      EXPECT_EQ(r->first, 7);
                      return std::move(r->second);
                    }
                    auto r = postgres::pg_row_to_event_row(*p);
                    if (!r) return std::unexpected(r.error().to_string());
                    EXPECT_EQ(r->first, 7);
                    return std::move(r->second);
                  });
  }

  std::expected<TraceLlmCallRow, std::string> call_row(const Overrides& overrides) {
    const Overrides base = {{"trace_id", "'t'"},       {"thought_id", "'th'"},  {"parent_event_type", "'DMA_RESULTS'"},
                            {"parent_attempt_index", "0"}, {"attempt_index", "0"}, {"ts", "'2024-05-01T12:00:00+00:00'"},
                            {"duration_ms", "1.5"},    {"handler_name", "'h'"}, {"service_name", "'s'"},
                            {"status", "'ok'"}};
    return seeded("decode_calls", trace_rows::TRACE_LLM_CALL_COLUMNS, base, overrides,
                  [](const sqlite::Statement* s, const postgres::Row* p) -> std::expected<TraceLlmCallRow, std::string> {
                    if (s != nullptr) {
                      auto r = sqlite::sqlite_row_to_llm_call_row(*s);
                      if (!r) return std::unexpected(r.error().message);
                      return std::move(*r);
                    }
                    auto r = postgres::pg_row_to_llm_call_row(*p);
                    if (!r) return std::unexpected(r.error().to_string());
                    return std::move(*r);
                  });
  }

  // Decodes each case's row with `decode` and checks it against the dialect's expectation.
  template <typename Decode>
  void check(std::span<const Case> cases, Decode&& decode) {
    for (const auto& c : cases) {
      const std::string& expected = d_->is_sqlite() ? c.sqlite : c.postgres;
      if (expected.empty()) continue;
      const auto row = decode(c.overrides);
      const std::string label = c.overrides.begin()->first + " = " + c.overrides.begin()->second;
      if (expected == "ok") {
        EXPECT_TRUE(row.has_value()) << label << ": " << row.error();
      } else {
        ASSERT_FALSE(row.has_value()) << label;
        EXPECT_TRUE(row.error().starts_with(expected)) << label << ": " << row.error();
      }
    }
  }

  std::unique_ptr<Dialect> d_;
};

constexpr const char* NULL_PG = ": a Postgres value was `NULL`";

TEST_P(RowDecoders, EventRows) {
  const Case cases[] = {
      {{{"event_type", "'UNKNOWN'"}}, "ok", "ok"},
      {{{"event_type", "'unknown'"}},
       "conversion failure at index 5 from Text: unknown event_type: unknown",
       "backend: unknown event_type in trace_events row: unknown"},
      {{{"trace_level", "'Generic'"}},
       "conversion failure at index 11 from Text: unknown trace_level: Generic",
       "backend: unknown trace_level: Generic"},
      {{{"trace_level", "'full_traces'"}}, "ok", "ok"},
      {{{"verification_source", "'Edge'"}},
       "conversion failure at index 34 from Text: unknown verification_source: Edge",
       "backend: unknown verification_source in trace_events row: Edge"},
      {{{"verification_source", "'edge'"}}, "ok", "ok"},
      {{{"attempt_index", "-1"}},
       "conversion failure at index 6 from Integer: attempt_index out of range: -1",
       "backend: attempt_index -1 negative \u2014 schema CHECK should have rejected"},
      {{{"attempt_index", "4294967295"}}, "ok", ""},
      {{{"attempt_index", "4294967296"}}, "conversion failure at index 6 from Integer: attempt_index out of range: 4294967296", ""},
      {{{"payload", "'[1,2]'"}},
       "conversion failure at index 12 from Text: payload is a JSON array, not an object",
       "backend: payload in trace_events row is not a JSON object: array"},
      {{{"payload", "'null'"}},
       "conversion failure at index 12 from Text: payload is a JSON null, not an object",
       "backend: payload in trace_events row is not a JSON object: null"},
      {{{"payload", "'\"x\"'"}}, "conversion failure at index 12", "backend: payload in trace_events row is not a JSON object: string"},
      {{{"payload", "'{'"}}, "conversion failure at index 12 from Text: EOF while parsing an object", ""},
      {{{"ts", "'yesterday'"}}, "conversion failure at index 7 from Text: not a date-time: yesterday", ""},
      {{{"ts", "'2024-05-01T12:00:00'"}}, "conversion failure at index 7 from Text: not a date-time", ""},
      {{{"scrub_timestamp", "'soon'"}}, "conversion failure at index 27 from Text: not a date-time: soon", ""},
      {{{"signature_verified", "2"}}, "ok", ""},
      {{{"signature_verified", "'1'"}}, "invalid column type Text at index 18, name signature_verified", ""},
      {{{"signature_verified", "NULL"}},
       "invalid column type Null at index 18, name signature_verified",
       std::string("backend: decode column signature_verified: error deserializing column 18") + NULL_PG},
      {{{"agent_id_hash", "NULL"}},
       "invalid column type Null at index 9, name agent_id_hash",
       std::string("backend: decode column agent_id_hash: error deserializing column 9") + NULL_PG},
      {{{"schema_version", "NULL"}},
       "invalid column type Null at index 19, name schema_version",
       std::string("backend: decode column schema_version: error deserializing column 19") + NULL_PG},
      {{{"cost_usd", "3"}}, "ok", "ok"},
      {{{"cost_tokens", "3000000000"}}, "integer 3000000000 out of range at index 14", ""},
      {{{"cost_tokens", "2.5"}}, "invalid column type Real at index 14, name cost_tokens", ""},
      {{{"trace_id", "CAST(X'C328' AS TEXT)"}}, "conversion failure at index 1 from Text: invalid utf-8 sequence at byte offset 0", ""},
      {{{"trace_id", "X'74'"}}, "invalid column type Blob at index 1, name trace_id", ""},
      {{{"audit_entry_hash", "'anything'"}, {"audit_signature", "'x'"}}, "ok", "ok"},
      {{{"cohort_scope", "'planet'"}}, "ok", "ok"},
      {{{"event_type", "'bad'"}, {"attempt_index", "-1"}},
       "conversion failure at index 5 from Text: unknown event_type: bad",
       "backend: unknown event_type in trace_events row: bad"},
  };
  check(cases, [&](const Overrides& o) { return event_row(o); });

  // What the accepted values decode to.
  EXPECT_EQ(event_row({{"event_type", "'UNKNOWN'"}})->event_type, ReasoningEventType::Unknown);
  EXPECT_EQ(event_row({{"cost_usd", "3"}})->cost_usd, 3.0);
  EXPECT_EQ(event_row({{"cohort_scope", "'planet'"}})->cohort_scope, "planet");
  EXPECT_EQ(event_row({{"ts", "'2024-05-01T12:00:00+02:00'"}})->ts, at(-7200));
  EXPECT_FALSE(event_row({})->scrub_timestamp.has_value());
  if (d_->is_sqlite()) {
    EXPECT_EQ(event_row({{"attempt_index", "4294967295"}})->attempt_index, 4294967295u);
    EXPECT_TRUE(event_row({{"signature_verified", "2"}})->signature_verified);
    EXPECT_EQ(event_row({{"ts", "'2024-05-01 12:00:00'"}})->ts, at(0));  // SQLite's own UTC form
  }
}

TEST_P(RowDecoders, ModelCallRows) {
  const Case cases[] = {
      {{{"parent_event_type", "'UNKNOWN'"}}, "ok", "ok"},
      {{{"parent_event_type", "'llm_call'"}}, "ok", "backend: unknown parent_event_type in trace_llm_calls: llm_call"},
      {{{"status", "'OK'"}},
       "conversion failure at index 19 from Text: unknown llm_call status: OK",
       "backend: unknown llm_call status: OK"},
      {{{"status", "'other_error'"}}, "ok", "ok"},
      {{{"parent_event_type", "'bad'"}, {"status", "'bad'"}},
       "conversion failure at index 19 from Text: unknown llm_call status: bad",
       "backend: unknown parent_event_type in trace_llm_calls: bad"},
      {{{"parent_attempt_index", "-1"}}, "ok", "backend: parent_attempt_index -1 negative"},
      {{{"attempt_index", "-1"}}, "ok", "backend: attempt_index -1 negative"},
      {{{"attempt_index", "4294967295"}}, "ok", ""},
      {{{"attempt_index", "4294967296"}}, "ok", ""},
      {{{"ts", "'2024-05-01T12:00:00'"}}, "conversion failure at index 7 from Text: not a date-time", ""},
      {{{"duration_ms", "120"}}, "ok", ""},
      {{{"prompt_tokens", "3000000000"}}, "integer 3000000000 out of range at index 14", ""},
  };
  check(cases, [&](const Overrides& o) { return call_row(o); });
  for (const char* column :
       {"status", "parent_event_type", "handler_name", "service_name", "duration_ms", "parent_attempt_index"}) {
    const auto row = call_row({{column, "NULL"}});
    ASSERT_FALSE(row.has_value()) << column;
    const std::string expected = d_->is_sqlite() ? fmt::format("invalid column type Null at index")
                                                 : fmt::format("backend: decode column {}: ", column);
    EXPECT_TRUE(row.error().starts_with(expected)) << column << ": " << row.error();
    EXPECT_NE(row.error().find(column), std::string::npos) << row.error();
  }

  const auto plain = call_row({});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->parent_event_id.has_value());
  EXPECT_FALSE(plain->prompt_tokens.has_value());
  EXPECT_EQ(call_row({{"ts", "'2024-05-01T12:00:00+02:00'"}})->ts, at(-7200));
  if (d_->is_sqlite()) {
    EXPECT_EQ(call_row({{"parent_event_type", "'llm_call'"}})->parent_event_type, ReasoningEventType::Unknown);
    EXPECT_EQ(call_row({{"parent_attempt_index", "-1"}})->parent_attempt_index, 0u);
    EXPECT_EQ(call_row({{"attempt_index", "4294967295"}})->attempt_index, 4294967295u);
    EXPECT_EQ(call_row({{"attempt_index", "4294967296"}})->attempt_index, 0u);
    EXPECT_EQ(call_row({{"duration_ms", "120"}})->duration_ms, 120.0);
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, RowDecoders, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         dialect_name);

}  // namespace
