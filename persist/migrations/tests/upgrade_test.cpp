// Databases that already hold rows keep them, and their references, through the migrations that
// rebuild tables or add columns to them.
#include <string>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

class Upgrade : public SchemaTest {};

TEST_P(Upgrade, RowsSurviveRebuildsAndNewColumns) {
  const Dialect dialect = GetParam();
  DADUR_REQUIRE_DIALECT(dialect);
  const bool sqlite = dialect == Dialect::Sqlite;
  auto db = SchemaDb::create(dialect, 19);
  ASSERT_FALSE(HasFailure());

  // Before the trust hierarchy: keys with rows that refer to them, and an incident.
  db->exec(key_row("k-root", "k-root"));
  db->exec(key_row("k-a"));
  db->exec(attestation_row(1).set("attested_key_id", "'k-root'"));
  db->exec(queue_row(2).set("destination_key_id", "'k-root'"));
  db->exec(Row("zuzadezuz.incident_records", {{"incident_id", uuid(3)},
                                              {"tenant_id", "'t1'"},
                                              {"severity", "'critical'"},
                                              {"category", "'c'"},
                                              {"title", "'t'"},
                                              {"state", "'investigating'"},
                                              {"first_seen_at", T0},
                                              {"last_seen_at", T0},
                                              {"persist_row_hash", "'h'"}}));
  db->migrate(34);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(db->query("SELECT count(*) || ',' || min(consent_role) || ',' || min(trust_type) || ',' || "
                      "min(trust_relationship) || ',' || sum(CASE WHEN trusted_at IS NULL THEN 0 ELSE 1 END) || ',' || "
                      "sum(CASE WHEN roles IS NULL THEN 1 ELSE 0 END) FROM zuzadezuz.federation_keys"),
            "2,unregistered,temporary,direct,2,2");
  EXPECT_EQ(db->query("SELECT count(*) FROM zuzadezuz.federation_attestations a "
                      "JOIN zuzadezuz.edge_outbound_queue o ON o.sender_key_id = a.attesting_key_id"),
            "1");
  EXPECT_EQ(db->query("SELECT severity || ',' || state || ',' || CASE WHEN filename IS NULL THEN 'no file' END "
                      "FROM zuzadezuz.incident_records"),
            "critical,investigating,no file");

  // Before the cascade from tasks to thoughts: thoughts that other tables refer to.
  db->exec(Row("zuzadezuz.tasks", {{"task_id", "'t1'"}, {"channel_id", "'c'"}, {"description", "'d'"},
                                   {"status", "'active'"}, {"created_at", T0}, {"updated_at", T0}}));
  db->exec(Row("zuzadezuz.tasks", {{"task_id", "'t2'"}, {"channel_id", "'c'"}, {"description", "'d'"},
                                   {"status", "'active'"}, {"created_at", T0}, {"updated_at", T0}}));
  for (const auto& [thought, task] : {std::pair{"th1", "t1"}, std::pair{"th2", "t2"}}) {
    db->exec(Row("zuzadezuz.thoughts", {{"thought_id", q(thought)}, {"source_task_id", q(task)},
                                        {"status", "'processing'"}, {"created_at", T0}, {"updated_at", T0},
                                        {"content", "'x'"}}));
  }
  db->exec(Row("zuzadezuz.scheduled_tasks", {{"id", "'s1'"}, {"name", "'n'"}, {"goal_description", "'g'"},
                                             {"status", "'ACTIVE'"}, {"trigger_prompt", "'p'"},
                                             {"origin_thought_id", "'th1'"}, {"created_at", T0}}));
  db->exec(Row("zuzadezuz.deferral_reports", {{"message_id", "'m1'"}, {"task_id", "'t1'"}, {"thought_id", "'th1'"}}));
  db->exec(Row("zuzadezuz.feedback_mappings", {{"feedback_id", "'f1'"}, {"target_thought_id", "'th1'"}}));
  db->migrate(47);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(db->query("SELECT count(*) || ',' || min(status) FROM zuzadezuz.thoughts"), "2,processing");
  db->exec("DELETE FROM zuzadezuz.tasks WHERE task_id = 't2'");
  EXPECT_EQ(db->query("SELECT count(*) FROM zuzadezuz.thoughts WHERE source_task_id = 't2'"), "0");

  // Before access tracking, the chunk-graph kind and the erasure tombstone.
  db->exec(Row("zuzadezuz.federation_blobs", {{"sha256", blob(32)}, {"storage_kind", "'inline'"},
                                              {"bytes_inline", "X'01'"}, {"size_bytes", "1"}, {"first_seen_at", T0}}));
  db->exec(detection_row(4));
  if (sqlite) {
    // Only SQLite can hold such a row past the roriri-holder rule: its triggers look at new writes,
    // while PostgreSQL validates the check against every stored row.
    db->exec(key_row("k-holder").set("identity_type", "'roriri_holder'"));
  }
  db->migrate();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(db->query("SELECT CASE WHEN last_accessed_at = first_seen_at THEN 'untouched' ELSE 'touched' END || ',' || "
                      "CAST(access_count AS TEXT) || ',' || storage_kind FROM zuzadezuz.federation_blobs"),
            "untouched,0,inline");
  EXPECT_EQ(db->query("SELECT trace_id || ',' || CASE WHEN erased_at IS NULL THEN 'live' END "
                      "FROM zuzadezuz_derived.detection_events"),
            "trace-1,live");
  if (sqlite) {
    db->exec("UPDATE federation_keys SET persist_row_hash = 'h2' WHERE key_id = 'k-holder'");
    EXPECT_EQ(db->query("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  }
}

DADUR_SCHEMA_TEST_DIALECTS(Upgrade);

}  // namespace
}  // namespace dadur_persist::migrations::testing
