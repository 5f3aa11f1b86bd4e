// The trace tables and their analytics structures as the migrations leave them, in both dialects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persist/store/tests/dialects.hpp"

namespace {

using namespace dadur_persist::store;
using store_testing::Dialect;
using store_testing::DialectKind;

class TraceTables : public ::testing::TestWithParam<DialectKind> {
 protected:
  void SetUp() override {
    DADUR_REQUIRE_DIALECT(GetParam());
    d_ = std::make_unique<Dialect>(GetParam());
  }
  std::string events() const { return d_->t("zuzadezuz.trace_events"); }

  // Inserts one event row the way the batch insert does (duplicates skipped); extra columns and
  // values are appended to the minimal set.
  std::optional<std::string> insert(const std::string& agent, int attempt, const std::string& extra_columns = "",
                                    const std::string& extra_values = "") {
    return d_->exec(fmt::format(
        "INSERT INTO {} (trace_id, thought_id, event_type, attempt_index, ts, agent_id_hash, trace_level, payload{}) "
        "VALUES ('t1', 'th1', 'DMA_RESULTS', {}, '2024-05-01T12:00:00Z', '{}', 'generic', '{{}}'{}) "
        "ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING",
        events(), extra_columns, attempt, agent, extra_values));
  }
  std::string count(const std::string& from_where) const {
    return *d_->query("SELECT COUNT(*) FROM " + from_where)[0][0];
  }

  std::unique_ptr<Dialect> d_;
};

TEST_P(TraceTables, TheDeduplicationKeyHoldsTheAgent) {
  ASSERT_FALSE(insert("agent-a", 0));
  ASSERT_FALSE(insert("agent-a", 1));  // differs only in attempt_index
  ASSERT_FALSE(insert("agent-a", 1));  // equal in all six columns: skipped
  ASSERT_FALSE(insert("agent-b", 1));  // another agent with the same ids
  EXPECT_EQ(count(events()), "3");
}

TEST_P(TraceTables, LaterColumnsHaveTheirDefaults) {
  ASSERT_FALSE(insert("agent-a", 0));
  const auto rows = d_->query(fmt::format(
      "SELECT verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id, "
      "extracted_features FROM {}",
      events()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "persist");
  EXPECT_EQ(rows[0][1], "federation");
  for (int i = 2; i < 7; ++i) EXPECT_FALSE(rows[0][i].has_value()) << i;
}

TEST_P(TraceTables, ClosedSetsAreEnforcedOnInsertAndUpdate) {
  auto scope = insert("agent-a", 0, ", cohort_scope", ", 'planet'");
  ASSERT_TRUE(scope.has_value());
  const std::string scope_refusal =
      d_->is_sqlite() ? "trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation"
                      : "trace_events_cohort_scope_closed_set";
  EXPECT_NE(scope->find(scope_refusal), std::string::npos) << *scope;

  ASSERT_FALSE(insert("agent-a", 0, ", cohort_scope, cohort_target_id", ", 'family', 'fam-1'"));
  auto update = d_->exec(fmt::format("UPDATE {} SET cohort_scope = 'planet'", events()));
  ASSERT_TRUE(update.has_value());
  EXPECT_NE(update->find(scope_refusal), std::string::npos) << *update;

  EXPECT_TRUE(insert("agent-a", 1, ", verification_source", ", 'somewhere'").has_value());
  EXPECT_FALSE(insert("agent-a", 2, ", verification_source", ", 'edge'").has_value());
}

TEST_P(TraceTables, RollupKeysTreatNullAsOneValueAndTheWatermarkStartsEmpty) {
  const std::string rollup = d_->t("zuzadezuz.trace_events_factor_rollup_1h");
  const std::string row = fmt::format(
      "INSERT INTO {} (bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id) "
      "VALUES ('2024-05-01T12:00:00Z', NULL, 'd', 'federation', NULL)",
      rollup);
  ASSERT_FALSE(d_->exec(row).has_value());
  auto second = d_->exec(row);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find(d_->is_sqlite() ? "UNIQUE constraint failed" : "trace_events_factor_rollup_1h_key"),
            std::string::npos)
      << *second;

  const auto meta = d_->query("SELECT id, last_refreshed_ts FROM " + d_->t("zuzadezuz.trace_events_factor_rollup_meta"));
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0][0], d_->is_sqlite() ? "1" : "t");
  EXPECT_FALSE(meta[0][1].has_value());
  EXPECT_EQ(count(rollup), "1");
}

INSTANTIATE_TEST_SUITE_P(BothDialects, TraceTables, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store_testing::dialect_name);

TEST(SqliteTraceTables, RowIdsAreNeverReused) {
  Dialect d(DialectKind::Sqlite);
  const std::string insert =
      "INSERT INTO trace_llm_calls (trace_id, thought_id, ts) VALUES ('t', 'th', '2024-05-01T12:00:00Z')";
  ASSERT_FALSE(d.exec(insert + "; " + insert));
  ASSERT_FALSE(d.exec("DELETE FROM trace_llm_calls WHERE call_id = 2"));
  ASSERT_FALSE(d.exec(insert));
  EXPECT_EQ(d.query("SELECT MAX(call_id) FROM trace_llm_calls")[0][0], "3");
}

TEST(SqliteTraceTables, StatusIndexHoldsEveryCallThatIsNotOk) {
  Dialect d(DialectKind::Sqlite);
  for (const char* status : {"NULL", "'timeout'", "'ok'"}) {
    ASSERT_FALSE(d.exec(fmt::format(
        "INSERT INTO trace_llm_calls (trace_id, thought_id, ts, status) VALUES ('t', 'th', '2024-05-01T12:00:00Z', {})",
        status)));
  }
  // Every row the partial index holds, read through the index itself.
  EXPECT_EQ(d.query("SELECT COUNT(*) FROM trace_llm_calls INDEXED BY trace_llm_calls_status_ts WHERE status IS NOT 'ok'")[0][0],
            "2");
}

TEST(SqliteTraceTables, ScoreIndexServesQueriesThatRepeatItsMemberTest) {
  Dialect d(DialectKind::Sqlite);
  // Forcing the index fails ("no query solution") unless the query implies its predicate.
  const auto forced = [&](const std::string& member) {
    return d.sqlite()->with_connection([&](dadur_persist::store::sqlite::Connection& c) {
      return c
          .prepare(fmt::format(
              "SELECT agent_id_hash, MIN(agent_name), AVG(json_extract(payload, '$.{0}')), COUNT(*) "
              "FROM trace_events INDEXED BY trace_events_an_idma_keff WHERE deployment_domain = 'd' "
              "AND ts >= '2024-01-01' AND ts < '2025-01-01' AND event_type = 'IDMA_RESULT' "
              "AND json_extract(payload, '$.{0}') IS NOT NULL GROUP BY agent_id_hash",
              member))
          .has_value();
    });
  };
  EXPECT_TRUE(forced("idma_k_eff"));
  EXPECT_FALSE(forced("idma_correlation_risk"));
}

TEST(PostgresTraceTables, TheReaderRoleReadsTheTraceAndKeyTablesOnly) {
  DADUR_REQUIRE_PG();
  Dialect d(DialectKind::Postgres);
  const auto db = d.query("SELECT current_database()")[0][0].value();
  const std::string login = db + "_analyst";
  ASSERT_FALSE(d.exec(fmt::format("CREATE ROLE {} LOGIN IN ROLE zuzadezuz_reader", login)));
  const auto url = d.pg_url();
  const auto at = url.find('@');
  const std::string analyst_url = "postgres://" + login + url.substr(at);

  const auto try_as_analyst = [&](const std::string& sql) { return store_testing::pg_exec(analyst_url, sql); };
  for (const char* readable : {"zuzadezuz.trace_events", "zuzadezuz.trace_llm_calls", "zuzadezuz.roriri_public_keys",
                               "zuzadezuz.federation_keys", "zuzadezuz.trace_events_factor_rollup_1h"}) {
    auto e = try_as_analyst(fmt::format("SELECT COUNT(*) FROM {}", readable));
    EXPECT_FALSE(e.has_value()) << readable << ": " << *e;
  }
  for (const char* refused : {"SELECT COUNT(*) FROM zuzadezuz_derived.detection_events",
                              "SELECT COUNT(*) FROM dadur_persist_schema_history",
                              "INSERT INTO zuzadezuz.roriri_public_keys (key_id, public_key_base64) VALUES ('k', 'x')",
                              "DELETE FROM zuzadezuz.trace_events"}) {
    auto e = try_as_analyst(refused);
    ASSERT_TRUE(e.has_value()) << refused;
    EXPECT_NE(e->find("permission denied"), std::string::npos) << refused << ": " << *e;
  }
  ASSERT_FALSE(d.exec("DROP ROLE " + login));
}

TEST(PostgresTraceTables, WithoutTimescaleTheRollupIsAPlainTable) {
  DADUR_REQUIRE_PG();
  Dialect d(DialectKind::Postgres);
  const auto kinds = d.query(
      "SELECT c.relname, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'zuzadezuz' AND c.relname IN ('trace_events', 'trace_llm_calls', "
      "'trace_events_factor_rollup_1h') ORDER BY c.relname");
  ASSERT_EQ(kinds.size(), 3u);
  for (const auto& k : kinds) EXPECT_EQ(k[1], "r") << *k[0];
}

}  // namespace
