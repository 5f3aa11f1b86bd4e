// Identity occurrences, transport destinations and location proofs; families, communities,
// versions and removals; organisations, peers, deny rules, leases, goals, hard cases and
// wholeness witnesses.
#include <string>
#include <vector>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

class GroupTables : public SchemaTest {};

Row occurrence(const std::string& identity, const std::string& occurrence_key) {
  return Row("zuzadezuz.federation_identity_occurrences", {{"identity_key_id", q(identity)},
                                                           {"occurrence_key_id", q(occurrence_key)},
                                                           {"device_class", "'phone'"},
                                                           {"asserted_at", T0},
                                                           {"persist_row_hash", "'h'"}});
}

Row occurrence_revocation() {
  return Row("zuzadezuz.federation_identity_occurrence_revocations", {{"identity_key_id", "'k-a'"},
                                                                      {"occurrence_key_id", "'k-b'"},
                                                                      {"revoked_at", T0},
                                                                      {"effective_at", T1},
                                                                      {"persist_row_hash", "'h'"}});
}

Row location(const std::string& asserted_at, int resolution) {
  return Row("zuzadezuz.federation_location_proofs", {{"subject_key_id", "'k-a'"},
                                                      {"cell_id", "'87283082bffffff'"},
                                                      {"cell_resolution", std::to_string(resolution)},
                                                      {"asserted_at", asserted_at},
                                                      {"persist_row_hash", "'h'"}});
}

Row destination(const std::string& key) {
  return Row("zuzadezuz.transport_destinations", {{"occurrence_key_id", q(key)},
                                                  {"transport_kind", "'dadezaver'"},
                                                  {"destination", "'abcd'"},
                                                  {"asserted_at", T0}});
}

Row family(const std::string& key) {
  return Row("zuzadezuz.federation_families", {{"family_key_id", q(key)},
                                               {"family_name", "'f'"},
                                               {"founded_at", T0},
                                               {"consensus_protocol", "'founder_only'"},
                                               {"persist_row_hash", "'h'"}});
}

Row community(const std::string& key, const std::string& protocol = "majority") {
  return Row("zuzadezuz.federation_communities", {{"community_key_id", q(key)},
                                                  {"community_name", "'c'"},
                                                  {"members", "'[]'"},
                                                  {"founded_at", T0},
                                                  {"consensus_protocol", q(protocol)},
                                                  {"persist_row_hash", "'h'"}});
}

Row group_version(const std::string& cohort, int version) {
  return Row("zuzadezuz.federation_group_versions", {{"cohort", q(cohort)},
                                                     {"group_key_id", "'k-a'"},
                                                     {"version", std::to_string(version)},
                                                     {"snapshot", "'{}'"},
                                                     {"superseded_at", T0},
                                                     {"persist_row_hash", "'h'"}});
}

Row removal(const std::string& table, const std::string& group_column) {
  return Row(table, {{group_column, "'k-a'"},
                     {"removed_identity_key_id", "'k-b'"},
                     {"removed_at", T0},
                     {"effective_at", T1},
                     {"persist_row_hash", "'h'"}});
}

TEST_P(GroupTables, OccurrencesAndGroups) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"an occurrence bound twice to one identity", {occurrence("k-a", "k-b"), occurrence("k-a", "k-b")},
       rejects(Violation::Unique)},
      {"an occurrence bound to two identities", {occurrence("k-a", "k-b"), occurrence("k-c", "k-b")}, ok()},
      {"a device class outside the six", {occurrence("k-a", "k-b").set("device_class", "'toaster'")},
       rejects(Violation::Check)},
      {"an occurrence key the directory does not hold", {occurrence("k-a", "k-none")},
       rejects(Violation::ForeignKey)},
      {"an occurrence with its encryption keys",
       {occurrence("k-a", "k-b").set("pubkey_x25519_base64", "'x'").set("pubkey_ml_kem_768_base64", "'m'")}, ok()},
      {"a revocation effective tomorrow", {occurrence("k-a", "k-b"), occurrence_revocation()}, ok()},
      {"a second revocation of one binding", {occurrence_revocation(), occurrence_revocation()},
       rejects(Violation::Unique)},
      {"a revocation whose witnesses are an object", {occurrence_revocation().set("witness_set", "'{}'")},
       rejects(Violation::Check)},
      {"a revocation written without witnesses",
       {occurrence_revocation()},
       reads("SELECT CAST(witness_set AS TEXT) FROM zuzadezuz.federation_identity_occurrence_revocations", "[]")},
      {"a location proof at resolution 15", {location(T0, 15)}, ok()},
      {"a location proof at resolution 16", {location(T0, 16)}, rejects(Violation::Check)},
      {"a location proof at resolution -1", {location(T0, -1)}, rejects(Violation::Check)},
      {"two proofs of a subject at one time", {location(T0, 5), location(T0, 6)}, rejects(Violation::Unique)},
      {"two proofs of a subject at two times", {location(T0, 5), location(T1, 5)}, ok()},
      {"a destination of a key the directory does not hold", {destination("k-none")}, rejects(Violation::ForeignKey)},
      {"one destination registered twice", {destination("k-a"), destination("k-a")}, rejects(Violation::Unique)},
      {"a family with a malformed quorum protocol (the admission policy's rule)",
       {family("k-a").set("consensus_protocol", "'quorum:a/b'")}, ok()},
      {"a family written without members",
       {family("k-a")},
       reads("SELECT CAST(members AS TEXT) || ',' || CAST(version AS TEXT) FROM zuzadezuz.federation_families",
             "[],1")},
      {"a family roster that is an object", {family("k-a").set("members", "'{}'")}, rejects(Violation::Check)},
      {"a family whose key the directory does not hold", {family("k-none")}, rejects(Violation::ForeignKey)},
      {"an entrenched flag of 2 in SQLite", {family("k-a").set("consensus_protocol_entrenched", "2")},
       rejects(Violation::Check), std::nullopt, {}, Dialect::Sqlite},
      {"a community with a quorum protocol", {community("k-none", "quorum:2/3")}, ok()},
      {"a community quorum with letters (digits checked by the writer in SQLite)", {community("k-a", "quorum:a/b")},
       ok(), rejects(Violation::Check)},
      {"a weighted protocol without a rubric", {community("k-a", "weighted:")}, rejects(Violation::Check)},
      {"a weighted protocol with a rubric", {community("k-a", "weighted:merit")}, ok()},
      {"a custom protocol without an identifier", {community("k-a", "custom:")}, rejects(Violation::Check)},
      {"an unknown protocol", {community("k-a", "anarchy")}, rejects(Violation::Check)},
      {"a community written without members", {community("k-a").drop("members")}, rejects(Violation::NotNull)},
      {"a version of the self cohort", {group_version("self", 1)}, rejects(Violation::Check)},
      {"two snapshots of one version", {group_version("family", 1), group_version("family", 1)},
       rejects(Violation::Unique)},
      {"snapshots of a family and a community at one version",
       {group_version("family", 1), group_version("community", 1)}, ok()},
      {"a snapshot that is not JSON", {group_version("family", 1).set("snapshot", "'{'")}, rejects(Violation::Check),
       std::nullopt, {}, Dialect::Sqlite},
      {"an authorization that is not JSON", {group_version("family", 1).set("change_authorization", "'['")},
       rejects(Violation::Check), std::nullopt, {}, Dialect::Sqlite},
      {"a family removal effective tomorrow",
       {removal("zuzadezuz.federation_family_membership_revocations", "family_key_id")}, ok()},
      {"a second removal of one member",
       {removal("zuzadezuz.federation_family_membership_revocations", "family_key_id"),
        removal("zuzadezuz.federation_family_membership_revocations", "family_key_id")},
       rejects(Violation::Unique)},
      {"a community removal of a member the directory does not hold",
       {removal("zuzadezuz.federation_community_membership_revocations", "community_key_id")
            .set("removed_identity_key_id", "'k-none'")},
       rejects(Violation::ForeignKey)},
      {"a community removal whose witnesses are a string",
       {removal("zuzadezuz.federation_community_membership_revocations", "community_key_id")
            .set("witness_set", "'\"k-c\"'")},
       rejects(Violation::Check)},
  };
  run_cases(GetParam(), standard_keys(), cases);
}

Row organization(const std::string& attestation_id, const std::string& name) {
  return Row("zuzadezuz.federation_organizations", {{"attestation_id", q(attestation_id)},
                                                    {"org_id", "'org-1'"},
                                                    {"name", q(name)},
                                                    {"org_type", "'partner'"},
                                                    {"status", "'active'"},
                                                    {"asserted_at", T0},
                                                    {"attesting_key_id", "'k-a'"},
                                                    {"signed_envelope", "'{}'"},
                                                    {"ed25519_signature_base64", "'sig'"},
                                                    {"persist_row_hash", "'h'"}});
}

Row partner_record() {
  return Row("zuzadezuz.federation_partner_records", {{"attestation_id", "'att-1'"},
                                                      {"license_id", "'lic-1'"},
                                                      {"partner_id", "'p'"},
                                                      {"org_id", "'org-1'"},
                                                      {"license_type", "'std'"},
                                                      {"max_autonomy_tier", "'A2'"},
                                                      {"requires_supervisor", "TRUE"},
                                                      {"deployment_limit", "10"},
                                                      {"offline_grace_hours", "24"},
                                                      {"status", "'active'"},
                                                      {"revision", "1"},
                                                      {"issued_at", T0},
                                                      {"expires_at", T1},
                                                      {"asserted_at", T0},
                                                      {"signed_envelope", "'{}'"},
                                                      {"persist_row_hash", "'h'"}});
}

Row peer(const std::string& key) {
  return Row("zuzadezuz.federation_peer_metadata", {{"key_id", q(key)}, {"persist_row_hash", "'h'"}});
}

Row deny_rule(const std::string& reason) {
  return Row("zuzadezuz.blackhole_rules", {{"identity_hash", blob(16)},
                                           {"reason", q(reason)},
                                           {"added_at", T0},
                                           {"hits", "5"},
                                           {"persist_row_hash", "'h'"}});
}

Row goal(int id) {
  return Row("zuzadezuz.goals", {{"goal_id", uuid(id)},
                                 {"declared_by_key_id", "'k-a'"},
                                 {"declared_at", T0},
                                 {"goal_text", "'Keep  going'"},
                                 {"goal_text_canonical", "'Keep going'"},
                                 {"scope_kind", "'federation'"},
                                 {"meta_dimension", "'wonder'"},
                                 {"meta_rationale", "'because'"},
                                 {"persist_row_hash", "'h'"}});
}

Row hard_case(const std::string& id) {
  return Row("zuzadezuz.hard_case_events", {{"event_id", q(id)}, {"kind", "'recipient_excluded'"}, {"emitted_at", T0}});
}

Row witness(int observed_ms) {
  return Row("zuzadezuz.wholeness_witness_corpus", {{"peer_id", "'peer-1'"},
                                                    {"epoch_id", "7"},
                                                    {"observed_at_unix_ms", std::to_string(observed_ms)},
                                                    {"claim_namespaces", "'[\"ns\"]'"},
                                                    {"merkle_root", q(std::string(64, 'a'))},
                                                    {"leaf_count", "3"},
                                                    {"witness_version", "1"},
                                                    {"signature", "'sig'"},
                                                    {"signature_ml_dsa_65", "'pqc'"},
                                                    {"pqc_key_id", "'k-a'"},
                                                    {"admitted_at", T0}});
}

TEST_P(GroupTables, OrganisationsPeersAndGoals) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::string upsert_rule =
      deny_rule("new reason").set("added_at", T1).set("hits", "0").sql() +
      " ON CONFLICT (identity_hash) DO UPDATE SET reason = excluded.reason, \"until\" = excluded.\"until\"";
  const std::vector<Case> cases = {
      {"an envelope stored again leaves the first row",
       {organization("att-1", "first").sql() + " ON CONFLICT DO NOTHING",
        organization("att-1", "second").sql() + " ON CONFLICT DO NOTHING"},
       reads("SELECT name FROM zuzadezuz.federation_organizations", "first")},
      {"two records of one organisation", {organization("att-1", "a"), organization("att-2", "b")}, ok()},
      {"a partner record written without steward signatures",
       {partner_record()},
       reads("SELECT CAST(steward_signatures AS TEXT) || ',' || CAST(threshold AS TEXT) "
             "FROM zuzadezuz.federation_partner_records",
             "[],0")},
      {"a membership", {"INSERT INTO zuzadezuz.federation_org_memberships (attestation_id, user_id, org_id, role, "
                        "status, asserted_at, attesting_key_id, signed_envelope, ed25519_signature_base64, "
                        "persist_row_hash) VALUES ('m1', 'u1', 'org-1', 'viewer', 'active', " + std::string(T0) +
                        ", 'k-a', '{}', 'sig', 'h')"},
       ok()},
      {"a peer written without a trust class",
       {peer("k-a")},
       reads("SELECT trust FROM zuzadezuz.federation_peer_metadata", "untrusted")},
      {"a trust class outside the four", {peer("k-a").set("trust", "'friend'")}, rejects(Violation::Check)},
      {"a peer whose key the directory does not hold", {peer("k-none")}, rejects(Violation::ForeignKey)},
      {"deleting a key deletes its peer metadata",
       {key_row("k-x"), peer("k-x"), "DELETE FROM zuzadezuz.federation_keys WHERE key_id = 'k-x'"},
       reads("SELECT count(*) FROM zuzadezuz.federation_peer_metadata", "0")},
      {"a deny rule for a 32-byte identity hash (the deny list's rule)", {deny_rule("r").set("identity_hash", blob(32))},
       ok()},
      {"a second rule for one identity", {deny_rule("r"), deny_rule("r")}, rejects(Violation::Unique)},
      {"re-upserting a rule keeps its first time and hits",
       {deny_rule("old reason"), upsert_rule},
       reads("SELECT reason || ',' || CAST(hits AS TEXT) || ',' || "
             "CASE WHEN added_at = '2025-01-01T00:00:00Z' THEN 'kept' ELSE 'moved' END FROM zuzadezuz.blackhole_rules",
             "new reason,5,kept")},
      {"a lease written without a version",
       {"INSERT INTO zuzadezuz.shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, "
        "last_heartbeat_at) VALUES ('dadezaver', 42, 'host', " + std::string(T0) + ", " + T0 + ")"},
       reads("SELECT lease_version FROM zuzadezuz.shared_instance_leases", "1")},
      {"a federation goal", {goal(1)}, ok()},
      {"a cohort goal without its cohort", {goal(1).set("scope_kind", "'cohort'")}, rejects(Violation::Check)},
      {"a cohort goal with its cohort", {goal(1).set("scope_kind", "'cohort'").set("scope_cohort_id", "'fam-1'")},
       ok()},
      {"a federation goal naming a cohort", {goal(1).set("scope_cohort_id", "'fam-1'")}, rejects(Violation::Check)},
      {"a scope kind outside the three", {goal(1).set("scope_kind", "'planet'")}, rejects(Violation::Check)},
      {"a meta dimension outside the seven", {goal(1).set("meta_dimension", "'beauty'")}, rejects(Violation::Check)},
      {"a goal without its rationale", {goal(1).drop("meta_rationale")}, rejects(Violation::NotNull)},
      {"deleting a key that declared a goal",
       {goal(1), "DELETE FROM zuzadezuz.federation_keys WHERE key_id = 'k-a'"}, rejects(Violation::ForeignKey)},
      {"one hard case emitted twice",
       {hard_case("e1").sql() + " ON CONFLICT DO NOTHING", hard_case("e1").sql() + " ON CONFLICT DO NOTHING"},
       reads("SELECT count(*) || ',' || CAST(detail AS TEXT) FROM zuzadezuz.hard_case_events GROUP BY detail", "1,{}")},
      {"a hard case written twice without the idempotent insert", {hard_case("e1"), hard_case("e1")},
       rejects(Violation::Unique)},
      {"a witness re-observed at one instant", {witness(1000), witness(1000)}, rejects(Violation::Unique)},
      {"a witness at a new instant", {witness(1000), witness(2000)}, ok()},
      {"a witness without its admission time (PostgreSQL fills it in)", {witness(1000).drop("admitted_at")},
       rejects(Violation::NotNull), ok()},
      {"a witness without its post-quantum signature", {witness(1000).drop("signature_ml_dsa_65")},
       rejects(Violation::NotNull)},
  };
  run_cases(GetParam(), standard_keys(), cases);
}

DADUR_SCHEMA_TEST_DIALECTS(GroupTables);

}  // namespace
}  // namespace dadur_persist::migrations::testing
