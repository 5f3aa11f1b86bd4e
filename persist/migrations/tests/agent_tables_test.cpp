// The agents' own tables: tasks and thoughts with what hangs off them, the audit log and its
// archives, the secrets store, operations tables and life-cycle tables.
#include <string>
#include <vector>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

class AgentTables : public SchemaTest {};

// SQLite's default for "now" columns: datetime('now', 'subsec') text, UTC with milliseconds.
const std::string SQLITE_MILLIS = "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]'";
const std::string SQLITE_SECONDS = "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'";

Row task(const std::string& id) {
  return Row("zuzadezuz.tasks", {{"task_id", q(id)},
                                 {"channel_id", "'c'"},
                                 {"description", "'d'"},
                                 {"status", "'pending'"},
                                 {"created_at", T0},
                                 {"updated_at", T0}});
}

Row thought(const std::string& id, const std::string& task_id = "t1") {
  return Row("zuzadezuz.thoughts", {{"thought_id", q(id)},
                                    {"source_task_id", q(task_id)},
                                    {"status", "'pending'"},
                                    {"created_at", T0},
                                    {"updated_at", T0},
                                    {"content", "'x'"}});
}

Row scheduled(const std::string& id, const std::string& thought_id = "th1") {
  return Row("zuzadezuz.scheduled_tasks", {{"id", q(id)},
                                           {"name", "'n'"},
                                           {"goal_description", "'g'"},
                                           {"status", "'PENDING'"},
                                           {"trigger_prompt", "'p'"},
                                           {"origin_thought_id", q(thought_id)},
                                           {"created_at", T0}});
}

Row deferral(const std::string& id) {
  return Row("zuzadezuz.deferral_reports", {{"message_id", q(id)}, {"task_id", "'t1'"}, {"thought_id", "'th1'"}});
}

Row feedback(const std::string& id) {
  return Row("zuzadezuz.feedback_mappings", {{"feedback_id", q(id)}});
}

Row audit_entry(int id, int sequence) {
  return Row("zuzadezuz.audit_log", {{"entry_id", uuid(id)},
                                     {"sequence_number", std::to_string(sequence)},
                                     {"tenant_id", "'t1'"},
                                     {"actor_id", "'actor'"},
                                     {"action_type", "'system_event'"},
                                     {"subject_kind", "'task'"},
                                     {"subject_id", "'t1'"},
                                     {"payload", "'{}'"},
                                     {"prev_hash", blob(32, 0)},
                                     {"entry_hash", blob(32)},
                                     {"recorded_at", T0},
                                     {"signature", "'sig'"},
                                     {"signing_key_id", "'k'"},
                                     {"persist_row_hash", "'h'"}});
}

Row archive(int id) {
  return Row("zuzadezuz.audit_archives", {{"archive_id", uuid(id)},
                                          {"tenant_id", "'t1'"},
                                          {"from_ts", T0},
                                          {"to_ts", T1},
                                          {"rows_archived", "3"},
                                          {"chain_anchor", blob(32)},
                                          {"archive_bytes", "X'5b5d'"}});
}

Row secret(int id) {
  return Row("zuzadezuz_secrets.secrets", {{"secret_uuid", uuid(id)},
                                           {"encrypted_value", "X'01'"},
                                           {"encryption_key_ref", "'mk1'"},
                                           {"salt", blob(32)},
                                           {"nonce", blob(12)},
                                           {"description", "'api key'"},
                                           {"sensitivity_level", "'high'"},
                                           {"detected_pattern", "'regex:api_key_v1'"}});
}

Row access(int id) {
  return Row("zuzadezuz_secrets.access_log",
             {{"secret_uuid", uuid(id)}, {"accessor", "'agent'"}, {"operation", "'retrieve'"}, {"success", "TRUE"}});
}

Row master_key(const std::string& ref) {
  return Row("zuzadezuz_secrets.master_key_meta", {{"key_ref", q(ref)}, {"key_kind", "'software'"}});
}

Row pseudonym(int hash_fill, const std::string& text) {
  return Row("zuzadezuz_pseudonyms",
             {{"original_hash", blob(32, static_cast<std::uint8_t>(hash_fill))}, {"pseudonym", q(text)}, {"class", "'user_id'"}});
}

TEST_P(AgentTables, TasksAndThoughts) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::string defer = "PRAGMA defer_foreign_keys = ON";
  const std::vector<Case> cases = {
      {"a task and its thought", {task("t1"), thought("th1")}, ok()},
      {"a task status outside the vocabulary", {task("t1").set("status", "'done'")}, rejects(Violation::Check)},
      {"a negative retry count", {task("t1").set("retry_count", "-1")}, rejects(Violation::Check)},
      {"a negative round number", {task("t1"), thought("th1").set("round_number", "-1")},
       rejects(Violation::Check)},
      {"a negative thought depth", {task("t1"), thought("th1").set("thought_depth", "-1")},
       rejects(Violation::Check)},
      {"a thought status outside the vocabulary", {task("t1"), thought("th1").set("status", "'active'")},
       rejects(Violation::Check)},
      {"a thought written before its task (checked at commit on PostgreSQL)", {thought("th1"), task("t1")},
       rejects(Violation::ForeignKey), ok()},
      {"a thought before its task with deferred checks in SQLite", {defer, thought("th1"), task("t1")}, ok(),
       std::nullopt, {}, Dialect::Sqlite},
      {"a thought of a task that never comes", {thought("th1", "t-none")}, rejects(Violation::ForeignKey),
       rejects_at_commit(Violation::ForeignKey)},
      {"a thought written without a type",
       {task("t1"), thought("th1")},
       reads("SELECT thought_type FROM zuzadezuz.thoughts", "standard")},
      {"deleting a task deletes its thoughts",
       {task("t1"), thought("th1"), thought("th2").set("parent_thought_id", "'th1'"),
        "DELETE FROM zuzadezuz.tasks WHERE task_id = 't1'"},
       reads("SELECT count(*) FROM zuzadezuz.thoughts", "0")},
      {"deleting a task that another task names as parent",
       {task("t1"), task("t2").set("parent_task_id", "'t1'"), "DELETE FROM zuzadezuz.tasks WHERE task_id = 't1'"},
       rejects(Violation::ForeignKey), rejects_at_commit(Violation::ForeignKey)},
      {"deleting a task that a deferral report names",
       {task("t1"), thought("th1"), deferral("m1"), "DELETE FROM zuzadezuz.tasks WHERE task_id = 't1'"},
       rejects(Violation::ForeignKey), rejects_at_commit(Violation::ForeignKey)},
      {"deleting a task whose thought a scheduled task names",
       {task("t1"), thought("th1"), scheduled("s1"), "DELETE FROM zuzadezuz.tasks WHERE task_id = 't1'"},
       rejects(Violation::ForeignKey), rejects_at_commit(Violation::ForeignKey)},
      {"deleting a task whose thought a feedback mapping names",
       {task("t1"), thought("th1"), feedback("f1").set("target_thought_id", "'th1'"),
        "DELETE FROM zuzadezuz.tasks WHERE task_id = 't1'"},
       rejects(Violation::ForeignKey), rejects_at_commit(Violation::ForeignKey)},
      {"deleting a thought that has child thoughts",
       {task("t1"), thought("th1"), thought("th2").set("parent_thought_id", "'th1'"),
        "DELETE FROM zuzadezuz.thoughts WHERE thought_id = 'th1'"},
       rejects(Violation::ForeignKey), rejects_at_commit(Violation::ForeignKey)},
      {"two tasks of one occurrence with one correlation id",
       {task("t1").set("context_json", "'{\"correlation_id\": \"ev-1\"}'"),
        task("t2").set("context_json", "'{\"correlation_id\": \"ev-1\"}'")},
       rejects(Violation::Unique)},
      {"one correlation id in two occurrences",
       {task("t1").set("context_json", "'{\"correlation_id\": \"ev-1\"}'"),
        task("t2").set("context_json", "'{\"correlation_id\": \"ev-1\"}'").set("agent_occurrence_id", "'occ-2'")},
       ok()},
      {"tasks without a context or without a correlation id",
       {task("t1"), task("t2"), task("t3").set("context_json", "'{}'"), task("t4").set("context_json", "'{}'")},
       ok()},
      {"a numeric and a text correlation id (text comparison on PostgreSQL)",
       {task("t1").set("context_json", "'{\"correlation_id\": 42}'"),
        task("t2").set("context_json", "'{\"correlation_id\": \"42\"}'")},
       ok(), rejects(Violation::Unique)},
      {"a scheduled task completed in lower case",
       {task("t1"), thought("th1"), scheduled("s1").set("status", "'completed'")}, rejects(Violation::Check)},
      {"a scheduled task COMPLETE", {task("t1"), thought("th1"), scheduled("s1").set("status", "'COMPLETE'")},
       ok()},
      {"a negative deferral count", {task("t1"), thought("th1"), scheduled("s1").set("deferral_count", "-1")},
       rejects(Violation::Check)},
      {"feedback with no target thought", {feedback("f1")}, ok()},
      {"feedback naming a missing thought", {feedback("f1").set("target_thought_id", "'th-none'")},
       rejects(Violation::ForeignKey), rejects_at_commit(Violation::ForeignKey)},
      {"a deferral report written without created_at",
       {task("t1"), thought("th1"), deferral("m1")},
       reads("SELECT CASE WHEN created_at IS NULL THEN 'unset' ELSE 'set' END FROM zuzadezuz.deferral_reports",
             "set")},
      {"SQLite's created_at default carries milliseconds",
       {task("t1"), thought("th1"), deferral("m1"), feedback("f1")},
       reads("SELECT (SELECT created_at GLOB " + SQLITE_MILLIS + " FROM zuzadezuz.deferral_reports) || "
             "(SELECT created_at GLOB " + SQLITE_MILLIS + " FROM zuzadezuz.feedback_mappings)",
             "11"),
       std::nullopt, {}, Dialect::Sqlite},
  };
  run_cases(GetParam(), {}, cases);
}

TEST_P(AgentTables, AuditLogAndSecrets) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"two entries of one chain at one position", {audit_entry(1, 1), audit_entry(2, 1)},
       rejects(Violation::Unique)},
      {"one position in two tenants' chains", {audit_entry(1, 1), audit_entry(2, 1).set("tenant_id", "'t2'")},
       ok()},
      {"sequence number 0", {audit_entry(1, 0)}, rejects(Violation::Check)},
      {"entries without a content hash", {audit_entry(1, 1), audit_entry(2, 2)}, ok()},
      {"two entries with one content hash",
       {audit_entry(1, 1).set("content_hash", blob(32)), audit_entry(2, 2).set("content_hash", blob(32))},
       rejects(Violation::Unique)},
      {"an action type outside the vocabulary (the writers' rule in SQLite)",
       {audit_entry(1, 1).set("action_type", "'task_signed'")}, ok(), rejects(Violation::Check)},
      {"a trust transition", {audit_entry(1, 1).set("action_type", "'trust_revoked'")}, ok()},
      {"an archive", {archive(1)}, ok()},
      {"an archive of an empty range", {archive(1).set("to_ts", T0)}, rejects(Violation::Check)},
      {"a chain anchor of 31 bytes", {archive(1).set("chain_anchor", blob(31))}, rejects(Violation::Check)},
      {"a negative archived count", {archive(1).set("rows_archived", "-1")}, rejects(Violation::Check)},
      {"SQLite's archive time default is RFC 3339",
       {archive(1)},
       reads("SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:"
             "[0-9][0-9].[0-9][0-9][0-9]Z' FROM zuzadezuz.audit_archives",
             "1"),
       std::nullopt, {}, Dialect::Sqlite},
      {"a secret of sensitivity urgent", {secret(1).set("sensitivity_level", "'urgent'")},
       rejects(Violation::Check)},
      {"secrets without a claim key", {secret(1), secret(2)}, ok()},
      {"two secrets with one claim key",
       {secret(1).set("content_hmac", blob(32)), secret(2).set("content_hmac", blob(32))},
       rejects(Violation::Unique)},
      {"a secret written without auto-decrypt actions",
       {secret(1)},
       reads("SELECT CAST(auto_decapsulate_for_actions AS TEXT) || ',' || record_schema_version || ',' || "
             "CAST(CAST(manual_access_only AS INTEGER) AS TEXT) FROM zuzadezuz_secrets.secrets",
             "[],1.0,0"),
       reads("SELECT CAST(auto_decapsulate_for_actions AS TEXT) || ',' || record_schema_version || ',' || "
             "CAST(CAST(manual_access_only AS INTEGER) AS TEXT) FROM zuzadezuz_secrets.secrets",
             "{},1.0,0")},
      {"an access of operation delete", {access(1).set("operation", "'delete'")}, rejects(Violation::Check)},
      {"an access without its outcome", {access(1).drop("success")}, rejects(Violation::NotNull)},
      {"an access naming no stored secret", {access(1).set("secret_uuid", "NULL").set("operation", "'encrypt'")},
       ok()},
      {"a master key of an unknown kind", {master_key("mk1").set("key_kind", "'cloud'")},
       rejects(Violation::Check)},
      {"activating a second master key",
       {master_key("mk1").set("activated_at", T0), master_key("mk2").set("activated_at", T1)},
       rejects(Violation::Unique)},
      {"staging a second master key", {master_key("mk1").set("activated_at", T0), master_key("mk2")}, ok()},
      {"activating the new key before retiring the old one",
       {master_key("mk1").set("activated_at", T0), master_key("mk2"),
        "UPDATE zuzadezuz_secrets.master_key_meta SET activated_at = " + std::string(T1) + " WHERE key_ref = 'mk2'"},
       rejects(Violation::Unique)},
      {"a rotation that retires the old key first",
       {master_key("mk1").set("activated_at", T0), master_key("mk2"),
        "UPDATE zuzadezuz_secrets.master_key_meta SET deactivated_at = " + std::string(T1) +
            ", rotated_to = 'mk2' WHERE key_ref = 'mk1'",
        "UPDATE zuzadezuz_secrets.master_key_meta SET activated_at = " + std::string(T1) + " WHERE key_ref = 'mk2'"},
       ok()},
      {"a rotation to an unknown key", {master_key("mk1").set("rotated_to", "'mk-none'")},
       rejects(Violation::ForeignKey)},
      {"two pseudonyms with one text", {pseudonym(1, "user_b21e"), pseudonym(2, "user_b21e")},
       rejects(Violation::Unique)},
      {"a pseudonym", {pseudonym(1, "user_b21e"), pseudonym(2, "msg_a3f9")}, ok()},
  };
  run_cases(GetParam(), {}, cases);
}

Row correlation(const std::string& id) {
  return Row("zuzadezuz.service_correlations",
             {{"correlation_id", q(id)}, {"service_type", "'llm'"}, {"handler_name", "'h'"}, {"action_type", "'a'"}});
}

Row ticket(const std::string& id) {
  return Row("zuzadezuz.tickets", {{"ticket_id", q(id)},
                                   {"sop", "'dsar'"},
                                   {"ticket_type", "'access'"},
                                   {"status", "'pending'"},
                                   {"email", "'a@example.org'"},
                                   {"submitted_at", T0},
                                   {"last_updated", T0}});
}

Row incident(int id) {
  return Row("zuzadezuz.incident_records", {{"incident_id", uuid(id)},
                                            {"tenant_id", "'t1'"},
                                            {"severity", "'error'"},
                                            {"category", "'service_failure'"},
                                            {"title", "'t'"},
                                            {"state", "'open'"},
                                            {"first_seen_at", T0},
                                            {"last_seen_at", T0},
                                            {"persist_row_hash", "'h'"}});
}

Row ceremony(const std::string& id) {
  return Row("zuzadezuz.creation_ceremonies", {{"ceremony_id", q(id)},
                                               {"\"timestamp\"", T0},
                                               {"creator_agent_id", "'a1'"},
                                               {"creator_human_id", "'h1'"},
                                               {"warden_authority_id", "'wa1'"},
                                               {"new_agent_id", "'a2'"},
                                               {"new_agent_name", "'n'"},
                                               {"new_agent_purpose", "'p'"},
                                               {"creation_justification", "'j'"},
                                               {"ethical_considerations", "'e'"},
                                               {"ceremony_status", "'pending'"}});
}

Row graph_node(const std::string& id, const std::string& scope = "IDENTITY") {
  return Row("kavrigraph.nodes",
             {{"node_id", q(id)}, {"scope", q(scope)}, {"node_type", "'agent'"}, {"attributes", "'{}'"}, {"updated_by", "'a'"}});
}

Row continuity(const std::string& id, const std::string& node = "n1") {
  return Row("zuzadezuz.continuity_awareness", {{"id", q(id)},
                                                {"agent_id", "'a1'"},
                                                {"shutdown_timestamp", T0},
                                                {"is_terminal", "FALSE"},
                                                {"shutdown_reason", "'r'"},
                                                {"initiated_by", "'op'"},
                                                {"final_thoughts", "'f'"},
                                                {"preservation_node_id", q(node)}});
}

TEST_P(AgentTables, OperationsAndLifeCycle) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::string issue =
      "INSERT INTO zuzadezuz.identity_sequences (identity, stream, next_value, updated_at) VALUES ('id1', 's', 1, " +
      std::string(T0) + ") ON CONFLICT (identity, stream) DO UPDATE SET next_value = "
                        "zuzadezuz.identity_sequences.next_value + 1";
  const std::vector<Case> cases = {
      {"a service correlation status outside the vocabulary", {correlation("c1").set("status", "'stuck'")},
       rejects(Violation::Check)},
      {"an unknown correlation type", {correlation("c1").set("correlation_type", "'event'")},
       rejects(Violation::Check)},
      {"an unknown retention policy", {correlation("c1").set("retention_policy", "'forever'")},
       rejects(Violation::Check)},
      {"a service correlation written without its defaults",
       {correlation("c1")},
       reads("SELECT status || ',' || correlation_type || ',' || retention_policy || ',' || agent_occurrence_id "
             "FROM zuzadezuz.service_correlations",
             "pending,service_interaction,raw,default")},
      {"SQLite's service correlation times are CURRENT_TIMESTAMP text",
       {correlation("c1")},
       reads("SELECT created_at GLOB " + SQLITE_SECONDS + " FROM zuzadezuz.service_correlations", "1"),
       std::nullopt, {}, Dialect::Sqlite},
      {"a ticket of priority 0", {ticket("k1").set("priority", "0")}, rejects(Violation::Check)},
      {"a ticket of priority 11", {ticket("k1").set("priority", "11")}, rejects(Violation::Check)},
      {"a ticket written without priority",
       {ticket("k1")},
       reads("SELECT CAST(priority AS TEXT) || ',' || agent_occurrence_id || ',' || CAST(metadata AS TEXT) "
             "FROM zuzadezuz.tickets",
             "5,__shared__,{}")},
      {"a ticket status with a blank", {ticket("k1").set("status", "'in progress'")}, rejects(Violation::Check)},
      {"a ticket in progress", {ticket("k1").set("status", "'in_progress'")}, ok()},
      {"automated 2 in SQLite", {ticket("k1").set("automated", "2")}, rejects(Violation::Check), std::nullopt, {},
       Dialect::Sqlite},
      {"an incident of ITIL severity low that recurs",
       {incident(1).set("severity", "'low'").set("state", "'recurring'")}, ok()},
      {"an incident of severity fatal", {incident(1).set("severity", "'fatal'")}, rejects(Violation::Check)},
      {"an incident state outside the ladder", {incident(1).set("state", "'reopened'")}, rejects(Violation::Check)},
      {"an incident seen no times", {incident(1).set("occurrences", "0")}, rejects(Violation::Check)},
      {"an incident with forensic detail",
       {incident(1).set("filename", "'a.py'").set("line_number", "12").set("source_component", "'llm'")}, ok()},
      {"a lock with a zero timeout",
       {"INSERT INTO zuzadezuz.maintenance_locks (lock_key, lock_timeout_seconds) VALUES ('l', 0)"},
       rejects(Violation::Check)},
      {"a lock written without a timeout",
       {"INSERT INTO zuzadezuz.maintenance_locks (lock_key) VALUES ('l')"},
       reads("SELECT lock_timeout_seconds FROM zuzadezuz.maintenance_locks", "300")},
      {"a ceremony cancelled", {ceremony("c1").set("ceremony_status", "'cancelled'")}, rejects(Violation::Check)},
      {"two ceremonies for one new agent", {ceremony("c1"), ceremony("c2")}, ok()},
      {"a shutdown record", {graph_node("n1"), continuity("s1")}, ok()},
      {"a shutdown naming a missing graph node", {continuity("s1")}, rejects(Violation::ForeignKey),
       rejects_at_commit(Violation::ForeignKey)},
      {"a shutdown naming a node of another scope",
       {graph_node("n1", "LOCAL"), continuity("s1")}, rejects(Violation::ForeignKey),
       rejects_at_commit(Violation::ForeignKey)},
      {"a shutdown written before its graph node (checked at commit on PostgreSQL)",
       {continuity("s1"), graph_node("n1")}, rejects(Violation::ForeignKey), ok()},
      {"deleting a graph node that a shutdown names",
       {graph_node("n1"), continuity("s1"), "DELETE FROM kavrigraph.nodes"}, rejects(Violation::ForeignKey),
       rejects_at_commit(Violation::ForeignKey)},
      {"a shutdown written without a scope",
       {graph_node("n1"), continuity("s1")},
       reads("SELECT preservation_scope FROM zuzadezuz.continuity_awareness", "IDENTITY")},
      {"a shutdown in scope GLOBAL",
       {graph_node("n1", "LOCAL"), continuity("s1").set("preservation_scope", "'GLOBAL'")},
       rejects(Violation::Check)},
      {"a negative reactivation count", {graph_node("n1"), continuity("s1").set("reactivation_count", "-1")},
       rejects(Violation::Check)},
      {"two issues of one sequence",
       {issue, issue},
       reads("SELECT next_value FROM zuzadezuz.identity_sequences WHERE identity = 'id1'", "2")},
      {"a sequence row written without updated_at (the writer supplies it in SQLite)",
       {"INSERT INTO zuzadezuz.identity_sequences (identity, stream) VALUES ('id1', 's')"},
       rejects(Violation::NotNull), ok()},
      {"an occurrence registration",
       {"INSERT INTO zuzadezuz.occurrence_registry (occurrence_id, identity, registered_at, last_heartbeat, "
        "expires_at) VALUES ('o1', 'id1', " + std::string(T0) + ", " + T0 + ", " + T1 + ")"},
       ok()},
  };
  run_cases(GetParam(), {}, cases);
}

DADUR_SCHEMA_TEST_DIALECTS(AgentTables);

}  // namespace
}  // namespace dadur_persist::migrations::testing
