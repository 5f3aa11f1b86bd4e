// Both dialects laid down to the end: the catalogue of migrations, and the final tables and
// columns compared under the naming rules (PostgreSQL schemas become SQLite table prefixes).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "persist/migrations/embedded.hpp"
#include "persist/store/migration_runner.hpp"
#include "persist/store/tests/dialects.hpp"

namespace {

using namespace dadur_persist::store;
using store_testing::Dialect;
using store_testing::DialectKind;

enum Set { Both, PostgresOnly, SqliteOnly };
struct Entry {
  int version;
  const char* file_name;
  Set set;
};

// Every migration by version: its file name and the dialects that have it.
const Entry CATALOGUE[] = {
    {1, "V001__trace_events", Both},
    {3, "V003__scrub_envelope", Both},
    {4, "V004__federation_directory", Both},
    {5, "V005__readonly_role", PostgresOnly},
    {6, "V006__deployment_profile", Both},
    {7, "V007__edge_outbound_queue", Both},
    {8, "V008__duzi_derived_schemas", PostgresOnly},
    {9, "V009__pipeline_columns", PostgresOnly},
    {10, "V010__zuzadezuz_secrets", Both},
    {11, "V011__kavrinode_consensus", Both},
    {12, "V012__kavrinode_promotion_attestations", Both},
    {13, "V013__kavrigraph_nodes_edges", Both},
    {14, "V014__zuzadezuz_audit_log", Both},
    {15, "V015__kavrigraph_telemetry", Both},
    {16, "V016__zuzadezuz_incident_records", Both},
    {17, "V017__atomic_claim_columns", Both},
    {18, "V018__audit_action_type_check", PostgresOnly},
    {19, "V019__telemetry_consolidation_level", Both},
    {20, "V020__federation_keys_trust_hierarchy", Both},
    {21, "V021__federation_trust_grants_and_merkle", Both},
    {22, "V022__zuzadezuz_incident_records_forensic_extension", Both},
    {23, "V023__trace_events_pipeline_columns", SqliteOnly},
    {24, "V024__zuzadezuz_tasks", Both},
    {25, "V025__zuzadezuz_thoughts", Both},
    {26, "V026__zuzadezuz_service_correlations", Both},
    {27, "V027__zuzadezuz_scheduled_tasks", Both},
    {28, "V028__zuzadezuz_tickets", Both},
    {29, "V029__zuzadezuz_deferral_reports", Both},
    {30, "V030__zuzadezuz_maintenance_locks", Both},
    {31, "V031__zuzadezuz_creation_ceremonies", Both},
    {32, "V032__zuzadezuz_continuity_awareness", Both},
    {33, "V033__zuzadezuz_feedback_mappings", Both},
    {34, "V034__zuzadezuz_wa_cert", Both},
    {35, "V035__zuzadezuz_thoughts_cascade", Both},
    {36, "V036__zuzadezuz_tasks_correlation_unique", Both},
    {37, "V037__zuzadezuz_service_token_revocation", Both},
    {38, "V038__zuzadezuz_identity_sequences", Both},
    {39, "V039__zuzadezuz_occurrence_registry", Both},
    {40, "V040__zuzadezuz_derived_tables", SqliteOnly},
    {41, "V041__trace_events_analytics_indexes", Both},
    {42, "V042__trace_events_analytics_indexes", Both},
    {43, "V043__master_key_single_active", Both},
    {44, "V044__trace_events_verification_source", Both},
    {45, "V045__federation_trust_grants_unique_tenant_chain", Both},
    {46, "V046__federation_announcement", Both},
    {47, "V047__federation_blobs", Both},
    {48, "V048__federation_keys_attestation_evidence", Both},
    {49, "V049__audit_archives", Both},
    {50, "V050__goals", Both},
    {51, "V051__federation_peer_metadata", Both},
    {52, "V052__blackhole_rules", Both},
    {53, "V053__federation_blobs_access_tracking", Both},
    {54, "V054__media_sharing", Both},
    {55, "V055__vuv_06_subject_key_ids", Both},
    {56, "V056__vuv_06_cohort_scope_and_consent_record", Both},
    {57, "V057__peer_metadata_cohort_scope_index", Both},
    {58, "V058__federation_revocations_verify_coord_r1_q1", Both},
    {59, "V059__vuv_07_identity_occurrence_and_family", Both},
    {60, "V060__v4_0_communities_and_das_indexes", Both},
    {61, "V061__federation_blobs_chunk_dag_storage_kind", Both},
    {62, "V062__federation_stream_chunks", Both},
    {63, "V063__federation_stream_sth", Both},
    {64, "V064__key_grant_stream_epoch_addressing", Both},
    {65, "V065__federation_stream_delivery_receipts", Both},
    {66, "V066__federation_attestations_tier", Both},
    {67, "V067__vuv_11_7_membership_revocations", Both},
    {68, "V068__vuv_08_location_proofs", Both},
    {69, "V069__vuv_018_occurrence_encryption_pubkeys", Both},
    {70, "V070__vuv_018_at_rest_blob_key_grants", Both},
    {71, "V071__vuv_rc2_operational_data", Both},
    {72, "V072__vuv_rc2_partner_record_steward_signatures", Both},
    {73, "V073__vuv_56882_content_kem_identity", Both},
    {74, "V074__shared_instance_leases", Both},
    {75, "V075__hard_case_events", Both},
    {76, "V076__retention_policies", Both},
    {77, "V077__vuv_11_7_membership_rekey_index", Both},
    {78, "V078__vuv_56888_transport_destination", Both},
    {79, "V079__trace_events_factor_rollup", PostgresOnly},
    {80, "V080__detection_events_erasure_tombstone", Both},
    {81, "V081__trace_events_factor_rollup_plain", Both},
    {82, "V082__trace_events_dehypertable", PostgresOnly},
    {83, "V083__trace_events_hybrid_ml_dsa_65", Both},
    {84, "V084__fountain_content", Both},
    {85, "V085__wholeness_witness_corpus", Both},
    {86, "V086__content_aggregation", Both},
    {87, "V087__cc_44322_community_dek_cascade", Both},
    {88, "V088__federation_scope_blobs", Both},
    {89, "V089__group_supersede_versioning", Both},
    {90, "V090__stream_sth_signed_at_nanos", Both},
    {91, "V091__content_symbols_by_unit", Both},
};

std::set<std::string> names_of(std::span<const dadur_persist::migrations::EmbeddedFile> files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(std::string(f.file_name));
  return out;
}

TEST(MigrationCatalogue, EachDialectHasExactlyItsMigrations) {
  std::set<std::string> postgres, sqlite;
  for (const auto& e : CATALOGUE) {
    if (e.set != SqliteOnly) postgres.insert(e.file_name);
    if (e.set != PostgresOnly) sqlite.insert(e.file_name);
    EXPECT_EQ(migration::parse_migration_name(e.file_name)->version, e.version);
  }
  EXPECT_EQ(postgres.size(), 88u);
  EXPECT_EQ(sqlite.size(), 84u);
  EXPECT_EQ(names_of(dadur_persist::migrations::postgres_files()), postgres);
  EXPECT_EQ(names_of(dadur_persist::migrations::sqlite_files()), sqlite);
}

TEST(MigrationCatalogue, SqliteTextsCarryNoTransactionOfTheirOwn) {
  for (const auto& f : dadur_persist::migrations::sqlite_files()) {
    std::istringstream lines{std::string(f.sql)};
    for (std::string line; std::getline(lines, line);) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string::npos || line.compare(start, 2, "--") == 0) continue;
      EXPECT_FALSE(line.compare(start, 6, "BEGIN;") == 0 || line.compare(start, 7, "COMMIT;") == 0)
          << f.file_name << ": " << line;
    }
  }
}

// The agents' substrate tables of the zuzadezuz schema take the prefix zuzadezuz_ in SQLite.
const std::set<std::string> SUBSTRATE = {
    "audit_log",           "audit_archives",       "incident_records",  "tasks",
    "thoughts",            "service_correlations", "scheduled_tasks",   "tickets",
    "deferral_reports",    "maintenance_locks",    "creation_ceremonies", "continuity_awareness",
    "feedback_mappings",   "wa_cert",              "revoked_service_tokens", "identity_sequences",
    "occurrence_registry"};

std::string sqlite_name_of(const std::string& schema, const std::string& table) {
  if (schema == "zuzadezuz") return SUBSTRATE.contains(table) ? "zuzadezuz_" + table : table;
  if (schema == "public") return table;
  return schema + "_" + table;  // zuzadezuz_secrets, zuzadezuz_derived, kavrigraph, kavrinode
}

using Schema = std::map<std::string, std::set<std::string>>;  // table -> columns

Schema postgres_schema(const Dialect& d) {
  Schema out;
  for (const auto& row : d.query(
           "SELECT c.table_schema, c.table_name, c.column_name FROM information_schema.columns c "
           "JOIN information_schema.tables t ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
           "WHERE t.table_type = 'BASE TABLE' AND c.table_schema IN ('zuzadezuz', 'zuzadezuz_derived', "
           "'zuzadezuz_secrets', 'kavrigraph', 'kavrinode', 'public')")) {
    out[sqlite_name_of(*row[0], *row[1])].insert(*row[2]);
  }
  return out;
}

Schema sqlite_schema(const Dialect& d) {
  Schema out;
  for (const auto& table : d.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    for (const auto& column : d.query("SELECT name FROM pragma_table_info('" + *table[0] + "')")) {
      out[*table[0]].insert(*column[0]);
    }
  }
  return out;
}

std::string describe(const std::set<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

TEST(SchemaParity, BothDialectsEndWithTheSameTablesAndColumns) {
  DADUR_REQUIRE_PG();
  Dialect pg(DialectKind::Postgres);
  Dialect lite(DialectKind::Sqlite);
  const Schema p = postgres_schema(pg);
  const Schema s = sqlite_schema(lite);
  ASSERT_GT(p.size(), 80u);
  // The naming rules reach every schema.
  for (const char* table : {"trace_events", "zuzadezuz_audit_log", "kavrigraph_nodes", "kavrinode_votes",
                            "zuzadezuz_secrets_secrets", "zuzadezuz_derived_detection_events",
                            "kavrinode_consent_sla_watch", "zuzadezuz_pseudonyms", "dadur_persist_schema_history"}) {
    EXPECT_TRUE(p.contains(table)) << table;
  }
  EXPECT_EQ(p.at("trace_events").size(), 43u);

  std::set<std::string> only_pg, only_sqlite;
  for (const auto& [table, _] : p) {
    if (!s.contains(table)) only_pg.insert(table);
  }
  for (const auto& [table, _] : s) {
    if (!p.contains(table)) only_sqlite.insert(table);
  }
  EXPECT_TRUE(only_pg.empty()) << "tables only in PostgreSQL: " << describe(only_pg);
  EXPECT_TRUE(only_sqlite.empty()) << "tables only in SQLite: " << describe(only_sqlite);

  for (const auto& [table, columns] : p) {
    auto it = s.find(table);
    if (it == s.end()) continue;
    std::set<std::string> missing_sqlite, missing_pg;
    std::set_difference(columns.begin(), columns.end(), it->second.begin(), it->second.end(),
                        std::inserter(missing_sqlite, missing_sqlite.end()));
    std::set_difference(it->second.begin(), it->second.end(), columns.begin(), columns.end(),
                        std::inserter(missing_pg, missing_pg.end()));
    EXPECT_TRUE(missing_sqlite.empty()) << table << ": columns only in PostgreSQL: " << describe(missing_sqlite);
    EXPECT_TRUE(missing_pg.empty()) << table << ": columns only in SQLite: " << describe(missing_pg);
  }
}

}  // namespace
