// Statements a connection prepares once and then only binds: their rows, counts and errors are
// those of the same statement sent unprepared, a statement the session lost is prepared again
// where that is safe, and the batch writes that use them keep storing the same rows when the
// table changes under the prepared statements.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/tests/trace_fixtures.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadur_persist::store;
using namespace dadur_persist::store::store_testing;
using postgres::Client;
using postgres::Param;
namespace oid = postgres::oid;

class PostgresPrepared : public ::testing::Test {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_PG();
    db_ = std::make_unique<dadur_testing::PgDatabase>();
    auto c = Client::connect(db_->url());
    ASSERT_TRUE(c.has_value()) << c.error().message;
    client_ = std::make_unique<Client>(std::move(*c));
    ASSERT_TRUE(client_->batch_execute("CREATE TABLE t (id INT PRIMARY KEY, name TEXT NOT NULL, note TEXT)"));
    ASSERT_TRUE(client_->batch_execute("INSERT INTO t VALUES (1, 'one', NULL), (2, 'two', 'b'), (3, 'three', 'c')"));
  }

  // Every row of a result as "a|b|..." with NULL for NULL (binary values are shown as bytes).
  static std::vector<std::string> lines(const postgres::Rows& rows) {
    std::vector<std::string> out;
    for (int r = 0; r < rows.size(); ++r) {
      std::string line;
      for (int c = 0; c < rows.column_count(); ++c) {
        if (c != 0) line += '|';
        line += rows.is_null(r, c) ? std::string("NULL") : std::string(rows.value(r, c));
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  std::unique_ptr<dadur_testing::PgDatabase> db_;
  std::unique_ptr<Client> client_;
};

TEST_F(PostgresPrepared, RowsCountsAndErrorsAreThoseOfTheUnpreparedStatement) {
  struct Case {
    std::string sql;
    std::vector<Param> params;
  };
  const std::vector<Case> cases = {
      {"SELECT id, name, note FROM t WHERE id >= $1 ORDER BY id", {Param::int4(2)}},
      {"SELECT id, name, note FROM t WHERE name = $1", {Param::text("one")}},
      {"SELECT id FROM t WHERE note IS NOT DISTINCT FROM $1", {Param::null(oid::TEXT)}},
      {"SELECT $1::text[] AS a", {Param::text_array(std::vector<std::string>{"x", "", "NULL"})}},
      // Errors at execution, at planning and at parsing, and a parameter the type refuses.
      {"SELECT 10 / $1::int4", {Param::int4(0)}},
      {"SELECT id FROM t WHERE id = $1", {Param{0, std::string("not a number"), false}}},
      {"SELECT missing FROM t WHERE id = $1", {Param::int4(1)}},
      {"SELEC id FROM t WHERE id = $1", {Param::int4(1)}},
      {"UPDATE t SET note = $2 WHERE id = $1", {Param::int4(9), Param::text("none")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plain = client_->query(c.sql, c.params);
    for (int round = 0; round < 3; ++round) {
      auto prepared = client_->query_prepared(c.sql, c.params);
      ASSERT_EQ(prepared.has_value(), plain.has_value());
      if (plain) {
        EXPECT_EQ(lines(*prepared), lines(*plain));
        EXPECT_EQ(prepared->affected_rows(), plain->affected_rows());
      } else {
        EXPECT_EQ(prepared.error().message, plain.error().message);
        EXPECT_EQ(prepared.error().sqlstate, plain.error().sqlstate);
      }
    }
  }
  // A statement is prepared once, and once more for other parameter types; one that did not
  // parse is not kept.
  const std::size_t before = client_->prepared_count();
  EXPECT_EQ(before, 7u);
  ASSERT_TRUE(client_->query_prepared("SELECT id FROM t WHERE name = $1", {Param{0, std::string("two"), false}}));
  EXPECT_EQ(client_->prepared_count(), before + 1);
  auto updated = client_->execute_prepared("UPDATE t SET note = $2 WHERE id = $1", {{Param::int4(2), Param::text("x")}});
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, 1u);
  EXPECT_EQ(client_->prepared_count(), before + 1);
}

TEST_F(PostgresPrepared, AStatementTheSessionLostIsPreparedAgainOnlyOutsideATransaction) {
  const std::string sql = "SELECT name FROM t WHERE id = $1";
  ASSERT_TRUE(client_->query_prepared(sql, {Param::int4(1)}));

  // Outside a transaction block: prepared again, the caller sees only the rows.
  ASSERT_TRUE(client_->batch_execute("DEALLOCATE ALL"));
  auto again = client_->query_prepared(sql, {Param::int4(2)});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(lines(*again), std::vector<std::string>{"two"});

  // Inside one the failure has aborted the transaction: it is reported, nothing is retried.
  ASSERT_TRUE(client_->batch_execute("START TRANSACTION"));
  ASSERT_TRUE(client_->batch_execute("DEALLOCATE ALL"));
  auto lost = client_->query_prepared(sql, {Param::int4(3)});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().sqlstate, "26000");
  EXPECT_FALSE(client_->transaction_idle());
  ASSERT_TRUE(client_->batch_execute("ROLLBACK"));

  // The next use prepares it again, inside a transaction too; a statement prepared inside a
  // transaction that rolled back is still there afterwards.
  ASSERT_TRUE(client_->batch_execute("START TRANSACTION"));
  ASSERT_TRUE(client_->query_prepared(sql, {Param::int4(3)}));
  ASSERT_TRUE(client_->batch_execute("ROLLBACK"));
  const std::size_t count = client_->prepared_count();
  auto after = client_->query_prepared(sql, {Param::int4(3)});
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(lines(*after), std::vector<std::string>{"three"});
  EXPECT_EQ(client_->prepared_count(), count);
}

// The batch writes keep their prepared statements on pooled connections: rows written after the
// table gained statistics, an index and a column are still the right rows with the right counts.
TEST(PostgresPreparedBatchWrites, RowsAndCountsHoldWhileTheTableChanges) {
  DADUR_REQUIRE_PG();
  dadur_testing::PgDatabase db;
  auto backend = PostgresBackend::connect(db.url());
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE((*backend)->run_migrations());
  auto admin = Client::connect(db.url());
  ASSERT_TRUE(admin.has_value());

  const std::vector<std::string> changes = {
      "", "ANALYZE zuzadezuz.trace_events",
      "CREATE INDEX trace_events_test_extra ON zuzadezuz.trace_events (cost_tokens)",
      "ALTER TABLE zuzadezuz.trace_events ADD COLUMN test_extra TEXT",
      "DROP INDEX zuzadezuz.trace_events_test_extra"};
  std::uint64_t stored = 0;
  for (std::size_t round = 0; round < changes.size(); ++round) {
    SCOPED_TRACE(round);
    if (!changes[round].empty()) {
      ASSERT_TRUE(admin->batch_execute(changes[round]));
    }
    // Two new model-call events with their model calls, and (after the first round) the first
    // event of the round before again, whose model call is then not written.
    decompose::Decomposed rows;
    const std::string trace = fmt::format("tr-{}", round);
    rows.events.push_back(event("agent-a", trace, ReasoningEventType::LlmCall, 0, 0));
    rows.events.push_back(event("agent-a", trace, ReasoningEventType::LlmCall, 0, 1));
    if (round > 0) {
      rows.events.push_back(event("agent-a", fmt::format("tr-{}", round - 1), ReasoningEventType::LlmCall, 0, 0));
    }
    for (std::size_t i = 0; i < rows.events.size(); ++i) {
      rows.llm_calls.push_back(llm_call(rows.events[i].trace_id));
      rows.llm_call_events.push_back(i);
    }
    const std::vector<backend::FeaturesUpdate> features = {
        {"agent-a", trace, rows.events[0].thought_id, fmt::format(R"({{"round": {}}})", round)}};
    auto written = (*backend)->insert_trace_batch_with_features(rows, features);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(written->counts.trace_events_inserted, 2u);
    EXPECT_EQ(written->counts.trace_events_conflicted, round > 0 ? 1u : 0u);
    EXPECT_EQ(written->counts.trace_llm_calls_inserted, 2u);
    EXPECT_FALSE(written->features_error.has_value());
    stored += 2;
    auto counted = admin->query(
        "SELECT (SELECT COUNT(*) FROM zuzadezuz.trace_events)::text || '|' || "
        "(SELECT COUNT(*) FROM zuzadezuz.trace_llm_calls)::text || '|' || "
        "(SELECT COUNT(*) FROM zuzadezuz.trace_events WHERE extracted_features = $1::jsonb)::text",
        {Param::text(features[0].features_json)});
    ASSERT_TRUE(counted.has_value()) << counted.error().message;
    EXPECT_EQ(counted->value(0, 0), fmt::format("{}|{}|2", stored, stored));
  }
}

}  // namespace
