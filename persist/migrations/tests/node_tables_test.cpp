// Certificates, service-token revocations and retention policies; graph memory and telemetry.
#include <string>
#include <vector>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

class NodeTables : public SchemaTest {};

Row certificate(const std::string& id, const std::string& kid) {
  return Row("zuzadezuz.wa_cert", {{"wa_id", q(id)},
                                   {"name", "'n'"},
                                   {"role", "'authority'"},
                                   {"pubkey", "'pk'"},
                                   {"jwt_kid", q(kid)},
                                   {"scopes", "'[]'"},
                                   {"created", T0}});
}

Row revoked_token(const std::string& hash) {
  return Row("zuzadezuz.revoked_service_tokens",
             {{"token_hash", q(hash)}, {"revoked_at", T0}, {"revoked_by", "'wa1'"}, {"reason", "'leaked'"}});
}

Row retention(const std::string& table) {
  return Row("zuzadezuz.retention_policies",
             {{"table_name", q(table)}, {"min_keep_secs", "86400"}, {"interval_secs", "3600"}, {"updated_at", T0}});
}

Row node(const std::string& id, const std::string& scope = "LOCAL") {
  return Row("kavrigraph.nodes",
             {{"node_id", q(id)}, {"scope", q(scope)}, {"node_type", "'agent'"}, {"attributes", "'{}'"}, {"updated_by", "'a'"}});
}

Row edge(int id) {
  return Row("kavrigraph.edges", {{"edge_id", uuid(id)},
                                  {"source_node_id", "'nowhere'"},
                                  {"target_node_id", "'elsewhere'"},
                                  {"scope", "'LOCAL'"},
                                  {"relationship", "'OWNS'"}});
}

Row lock(const std::string& start, const std::string& end) {
  return Row("kavrigraph.consolidation_locks",
             {{"period_start", start}, {"period_end", end}, {"tenant_id", "'t1'"}, {"locked_by", "'w1'"}});
}

TEST_P(NodeTables, CertificatesTokensAndRetention) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"a certificate", {certificate("wa1", "kid1")}, ok()},
      {"a certificate of role admin", {certificate("wa1", "kid1").set("role", "'admin'")},
       rejects(Violation::Check)},
      {"a certificate of token type bearer", {certificate("wa1", "kid1").set("token_type", "'bearer'")},
       rejects(Violation::Check)},
      {"a certificate written without token type and activity",
       {certificate("wa1", "kid1")},
       reads("SELECT token_type || ',' || CAST(CAST(active AS INTEGER) AS TEXT) || ',' || "
             "CAST(CAST(auto_minted AS INTEGER) AS TEXT) FROM zuzadezuz.wa_cert",
             "standard,1,0")},
      {"two certificates with one key id", {certificate("wa1", "kid1"), certificate("wa2", "kid1")},
       rejects(Violation::Unique)},
      {"a certificate naming an unknown issuer", {certificate("wa1", "kid1").set("parent_wa_id", "'wa-none'")},
       rejects(Violation::ForeignKey), rejects_at_commit(Violation::ForeignKey)},
      {"a child certificate written before its issuer (checked at commit on PostgreSQL)",
       {certificate("wa2", "kid2").set("parent_wa_id", "'wa1'"), certificate("wa1", "kid1")},
       rejects(Violation::ForeignKey), ok()},
      {"revoking one token twice", {revoked_token("th1"), revoked_token("th1")}, rejects(Violation::Unique)},
      {"a revocation without a reason", {revoked_token("th1").drop("reason")}, rejects(Violation::NotNull)},
      {"a retention policy written without its time column",
       {retention("zuzadezuz.trace_events")},
       reads("SELECT time_column FROM zuzadezuz.retention_policies", "ts")},
      {"a retention policy without updated_at", {retention("trace_events").drop("updated_at")},
       rejects(Violation::NotNull)},
      {"a retention policy with a pressure gate",
       {retention("trace_events").set("pressure_trigger_bytes", "1000").set("pressure_target_bytes", "500")}, ok()},
  };
  run_cases(GetParam(), {}, cases);
}

TEST_P(NodeTables, GraphMemoryAndTelemetry) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"one id in two scopes", {node("agent:1", "LOCAL"), node("agent:1", "IDENTITY")}, ok()},
      {"one id twice in a scope", {node("agent:1"), node("agent:1")}, rejects(Violation::Unique)},
      {"a node in scope GLOBAL", {node("agent:1", "GLOBAL")}, rejects(Violation::Check)},
      {"a node at version 0", {node("agent:1").set("version", "0")}, rejects(Violation::Check)},
      {"a node written without times and version",
       {node("agent:1")},
       reads("SELECT CAST(version AS TEXT) || ',' || consolidation_level || ',' || "
             "CASE WHEN updated_at IS NULL OR created_at IS NULL THEN 'unset' ELSE 'set' END "
             "FROM kavrigraph.nodes",
             "1,basic,set")},
      {"SQLite's node times carry milliseconds",
       {node("agent:1")},
       reads("SELECT updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:"
             "[0-9][0-9].[0-9][0-9][0-9]' FROM kavrigraph.nodes",
             "1"),
       std::nullopt, {}, Dialect::Sqlite},
      {"an hourly summary tier (the writers' rule in SQLite)",
       {node("summary:1").set("node_type", "'tsdb_summary'").set("consolidation_level", "'hourly'")}, ok(),
       rejects(Violation::Check)},
      {"a weekly summary", {node("summary:1").set("node_type", "'tsdb_summary'").set("consolidation_level", "'weekly'")},
       ok()},
      {"an edge between nodes not stored yet", {edge(1)}, ok()},
      {"an edge in scope GLOBAL", {edge(1).set("scope", "'GLOBAL'")}, rejects(Violation::Check)},
      {"an edge written without attributes",
       {edge(1)},
       reads("SELECT CAST(attributes AS TEXT) FROM kavrigraph.edges", "{}")},
      {"a lock of an empty period", {lock(T0, T0)}, rejects(Violation::Check)},
      {"a second lock of one period and tenant", {lock(T0, T1), lock(T0, T1).set("locked_by", "'w2'")},
       rejects(Violation::Unique)},
      {"one period locked for two tenants", {lock(T0, T1), lock(T0, T1).set("tenant_id", "'t2'")}, ok()},
      {"a telemetry point written without labels",
       {"INSERT INTO kavrigraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, expires_at) "
        "VALUES (" + uuid(1) + ", 'cpu', 't1', 0.5, " + T0 + ", " + T1 + ")"},
       reads("SELECT CAST(labels AS TEXT) FROM kavrigraph.telemetry_metrics", "{}")},
  };
  run_cases(GetParam(), {}, cases);
}

DADUR_SCHEMA_TEST_DIALECTS(NodeTables);

}  // namespace
}  // namespace dadur_persist::migrations::testing
