// Keys, attestations, revocations and their satellites; trust grants and the per-tenant Merkle
// tables.
#include <string>
#include <vector>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

class DirectoryTables : public SchemaTest {};

const std::string KEY_HOLDER_MESSAGE =
    "federation_keys_roriri_holder_requires_attestation: identity_type=roriri_holder rows MUST carry "
    "attestation_evidence";
const std::string TIER_MESSAGE = "federation_attestations: tier=federation requires a non-empty scrub_signature_classical";

Row revocation(int id) {
  return Row("zuzadezuz.federation_revocations", {{"revocation_id", uuid(id)},
                                                  {"revoked_key_id", "'k-b'"},
                                                  {"revoking_key_id", "'k-a'"},
                                                  {"revoked_at", T0},
                                                  {"effective_at", T0},
                                                  {"revocation_envelope", "'{}'"},
                                                  {"original_content_hash", "X'00'"},
                                                  {"scrub_signature_classical", "'sig'"},
                                                  {"scrub_key_id", "'k-a'"},
                                                  {"scrub_timestamp", T0},
                                                  {"persist_row_hash", "'h'"}});
}

Row trust_grant(int id) {
  return Row("zuzadezuz.federation_trust_grants", {{"grant_id", uuid(id)},
                                                   {"grantee_key", "'k-a'"},
                                                   {"granter_key", "'k-b'"},
                                                   {"purpose", "'technical'"},
                                                   {"scope", "'s'"},
                                                   {"chain_event_id", "1"},
                                                   {"chain_event_hash", blob(32)},
                                                   {"tenant_id", "'t1'"}});
}

Row merkle_leaf(int index, int chain_event) {
  return Row("zuzadezuz.merkle_leaves", {{"tenant_id", "'t1'"},
                                         {"leaf_index", std::to_string(index)},
                                         {"chain_event_id", std::to_string(chain_event)},
                                         {"leaf_hash", blob(32)},
                                         {"canonical_bytes", "X'01'"},
                                         {"leaf_serialized", "X'02'"}});
}

Row tree_head(int size) {
  return Row("zuzadezuz.merkle_sth_log", {{"tenant_id", "'t1'"},
                                          {"tree_size", std::to_string(size)},
                                          {"root_hash", blob(32)},
                                          {"signer_key_id", "'k-a'"},
                                          {"signature_blob", "X'7b7d'"}});
}

// The text SQLite writes for CURRENT_TIMESTAMP.
const std::string SQLITE_SECONDS = "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'";

TEST_P(DirectoryTables, KeysAttestationsAndRevocations) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"a bootstrap key signs itself", {key_row("k-boot", "k-boot")}, ok()},
      {"a key whose signer is missing fails at commit", {key_row("k-x", "k-none")},
       rejects_at_commit(Violation::ForeignKey)},
      {"a key may name a signer stored later in the transaction",
       {key_row("k-x", "k-y"), key_row("k-y")}, ok()},
      {"algorithm other than hybrid", {key_row("k-x").set("algorithm", "'ed25519'")}, rejects(Violation::Check)},
      {"an roriri holder without evidence", {key_row("k-x").set("identity_type", "'roriri_holder'")},
       aborts(KEY_HOLDER_MESSAGE), rejects(Violation::Check)},
      {"an roriri holder with evidence",
       {key_row("k-x").set("identity_type", "'roriri_holder'").set("attestation_evidence", "'{}'")}, ok()},
      {"clearing the evidence of an roriri holder",
       {key_row("k-x").set("identity_type", "'roriri_holder'").set("attestation_evidence", "'{}'"),
        "UPDATE zuzadezuz.federation_keys SET attestation_evidence = NULL WHERE key_id = 'k-x'"},
       aborts(KEY_HOLDER_MESSAGE), rejects(Violation::Check)},
      {"turning a key without evidence into an roriri holder",
       {"UPDATE zuzadezuz.federation_keys SET identity_type = 'roriri_holder' WHERE key_id = 'k-a'"},
       aborts(KEY_HOLDER_MESSAGE), rejects(Violation::Check)},
      {"a key trusting itself (the writer's rule in SQLite)",
       {"UPDATE zuzadezuz.federation_keys SET trusted_by = key_id WHERE key_id = 'k-a'"}, ok(),
       rejects(Violation::Check)},
      {"a registry relationship without domains",
       {"UPDATE zuzadezuz.federation_keys SET trust_relationship = 'registry' WHERE key_id = 'k-a'"}, ok(),
       rejects(Violation::Check)},
      {"a registry relationship with an empty domain list",
       {"UPDATE zuzadezuz.federation_keys SET trust_relationship = 'registry', trust_domains = '{}' "
        "WHERE key_id = 'k-a'"},
       ok(), rejects(Violation::Check),
       {"UPDATE zuzadezuz.federation_keys SET trust_relationship = 'registry', trust_domains = '[]' "
        "WHERE key_id = 'k-a'"}},
      {"a registry relationship with domains",
       {"UPDATE zuzadezuz.federation_keys SET trust_relationship = 'registry', trust_domains = '{d1}' "
        "WHERE key_id = 'k-a'"},
       ok(), std::nullopt,
       {"UPDATE zuzadezuz.federation_keys SET trust_relationship = 'registry', trust_domains = '[\"d1\"]' "
        "WHERE key_id = 'k-a'"}},
      {"a trust type outside the closed set",
       {"UPDATE zuzadezuz.federation_keys SET trust_type = 'permanent' WHERE key_id = 'k-a'"}, ok(),
       rejects(Violation::Check)},
      {"a key written without trust columns",
       {key_row("k-x")},
       reads("SELECT consent_role || ',' || trust_type || ',' || trust_relationship || ',' || "
             "CASE WHEN trusted_at IS NULL THEN 'unset' ELSE 'set' END || ',' || "
             "CASE WHEN roles IS NULL THEN 'no roles' ELSE 'roles' END "
             "FROM zuzadezuz.federation_keys WHERE key_id = 'k-x'",
             "unregistered,temporary,direct,set,no roles")},
      {"SQLite's trusted_at default is CURRENT_TIMESTAMP text",
       {key_row("k-x")},
       reads("SELECT trusted_at GLOB " + SQLITE_SECONDS + " FROM zuzadezuz.federation_keys WHERE key_id = 'k-x'",
             "1"),
       std::nullopt, {}, Dialect::Sqlite},
      {"an attestation written without its later columns",
       {attestation_row(1)},
       reads("SELECT CAST(subject_key_ids AS TEXT) || ',' || cohort_scope || ',' || tier "
             "FROM zuzadezuz.federation_attestations",
             "[],federation,federation")},
      {"an attestation about a key the directory does not hold",
       {attestation_row(1).set("attested_key_id", "'k-none'")}, rejects(Violation::ForeignKey)},
      {"subject_key_ids as a JSON object", {attestation_row(1).set("subject_key_ids", "'{\"a\": 1}'")},
       rejects(Violation::Check)},
      {"subject_key_ids as a JSON string", {attestation_row(1).set("subject_key_ids", "'\"k-a\"'")},
       rejects(Violation::Check)},
      {"subject_key_ids that is not JSON", {attestation_row(1).set("subject_key_ids", "'[k-a'")},
       rejects(Violation::Check), std::nullopt, {}, Dialect::Sqlite},
      {"subject_key_ids naming a key and an outside party",
       {attestation_row(1).set("subject_key_ids", "'[\"k-a\", \"c0ffee\"]'")}, ok()},
      {"cohort scope global", {attestation_row(1).set("cohort_scope", "'global'")}, rejects(Violation::Check)},
      {"cohort scope family", {attestation_row(1).set("cohort_scope", "'family'")}, ok()},
      {"withdraws admission rule 0", {attestation_row(1).set("withdraws_admission_rule", "0")},
       rejects(Violation::Check)},
      {"withdraws admission rule 5", {attestation_row(1).set("withdraws_admission_rule", "5")},
       rejects(Violation::Check)},
      {"withdraws admission rule 4", {attestation_row(1).set("withdraws_admission_rule", "4")}, ok()},
      {"a tier outside local and federation", {attestation_row(1).set("tier", "'regional'")},
       rejects(Violation::Check)},
      {"a local attestation with empty sentinels",
       {attestation_row(1).set("tier", "'local'").set("scrub_signature_classical", "''").set("original_content_hash",
                                                                                         "X''")},
       ok()},
      {"an unsigned attestation at federation tier",
       {attestation_row(1).set("scrub_signature_classical", "''").set("original_content_hash", "X''")},
       aborts(TIER_MESSAGE), rejects(Violation::Check)},
      {"promoting an unsigned local attestation",
       {attestation_row(1).set("tier", "'local'").set("scrub_signature_classical", "''"),
        "UPDATE zuzadezuz.federation_attestations SET tier = 'federation'"},
       aborts(TIER_MESSAGE), rejects(Violation::Check)},
      {"a revocation written without a region",
       {revocation(1)},
       reads("SELECT observed_region FROM zuzadezuz.federation_revocations", "us")},
      {"a revocation observed in asia", {revocation(1).set("observed_region", "'asia'")},
       rejects(Violation::Check)},
      {"a quorum weight of 0",
       {revocation(1), "INSERT INTO zuzadezuz.federation_revocation_quorum_state (revocation_id, quorum_weight) "
                       "VALUES (" + uuid(1) + ", 0)"},
       rejects(Violation::Check)},
      {"a quorum weight of 4",
       {revocation(1), "INSERT INTO zuzadezuz.federation_revocation_quorum_state (revocation_id, quorum_weight) "
                       "VALUES (" + uuid(1) + ", 4)"},
       rejects(Violation::Check)},
      {"deleting a revocation deletes its quorum row",
       {revocation(1),
        "INSERT INTO zuzadezuz.federation_revocation_quorum_state (revocation_id) VALUES (" + uuid(1) + ")",
        "DELETE FROM zuzadezuz.federation_revocations"},
       reads("SELECT count(*) FROM zuzadezuz.federation_revocation_quorum_state", "0")},
      {"deleting a bound attestation clears the binding's reference",
       {attestation_row(1),
        "INSERT INTO zuzadezuz.identity_canonical_binding (canonical_hash, federation_key_id, bound_at, "
        "binding_attestation_id) VALUES ('c0ffee', 'k-a', " + std::string(T0) + ", " + uuid(1) + ")",
        "DELETE FROM zuzadezuz.federation_attestations"},
       reads("SELECT CASE WHEN binding_attestation_id IS NULL THEN 'cleared' ELSE 'kept' END "
             "FROM zuzadezuz.identity_canonical_binding",
             "cleared")},
      {"deleting a bound key deletes the binding",
       {key_row("k-x"),
        "INSERT INTO zuzadezuz.identity_canonical_binding (canonical_hash, federation_key_id, bound_at) "
        "VALUES ('c0ffee', 'k-x', " + std::string(T0) + ")",
        "DELETE FROM zuzadezuz.federation_keys WHERE key_id = 'k-x'"},
       reads("SELECT count(*) FROM zuzadezuz.identity_canonical_binding", "0")},
      {"deleting a key that an attestation names",
       {attestation_row(1), "DELETE FROM zuzadezuz.federation_keys WHERE key_id = 'k-b'"},
       rejects(Violation::ForeignKey)},
      {"deleting a key that a revocation names",
       {revocation(1), "DELETE FROM zuzadezuz.federation_keys WHERE key_id = 'k-b'"},
       rejects(Violation::ForeignKey)},
      {"deleting a key that signed another key fails at commit",
       {"DELETE FROM zuzadezuz.federation_keys WHERE key_id = 'k-root'"},
       rejects_at_commit(Violation::ForeignKey)},
  };
  run_cases(GetParam(), standard_keys(), cases);
}

TEST_P(DirectoryTables, TrustGrantsAndMerkleLog) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<Case> cases = {
      {"a grant", {trust_grant(1)}, ok()},
      {"a key granting itself trust", {trust_grant(1).set("granter_key", "'k-a'")}, rejects(Violation::Check)},
      {"a revocation time without a revoker", {trust_grant(1).set("revoked_at", T1)}, rejects(Violation::Check)},
      {"a revocation with its revoker", {trust_grant(1).set("revoked_at", T1).set("revoked_by", "'k-c'")}, ok()},
      {"a revoker the directory does not hold",
       {trust_grant(1).set("revoked_at", T1).set("revoked_by", "'k-none'")}, rejects(Violation::ForeignKey)},
      {"a purpose outside the four", {trust_grant(1).set("purpose", "'friendship'")}, rejects(Violation::Check)},
      {"two grants that differ only in scope",
       {trust_grant(1), trust_grant(2).set("scope", "'s2'").set("chain_event_id", "2")}, ok()},
      {"two grants that differ only in their id", {trust_grant(1), trust_grant(2).set("chain_event_id", "2")},
       rejects(Violation::Unique)},
      {"one chain event in two tenants",
       {trust_grant(1), trust_grant(2).set("scope", "'s2'").set("tenant_id", "'t2'")}, ok()},
      {"one chain event twice in a tenant", {trust_grant(1), trust_grant(2).set("scope", "'s2'")},
       rejects(Violation::Unique)},
      {"SQLite's granted_at default is CURRENT_TIMESTAMP text",
       {trust_grant(1)},
       reads("SELECT granted_at GLOB " + SQLITE_SECONDS + " FROM zuzadezuz.federation_trust_grants", "1"),
       std::nullopt, {}, Dialect::Sqlite},
      {"a leaf", {merkle_leaf(0, 1)}, ok()},
      {"a leaf hash of 31 bytes", {merkle_leaf(0, 1).set("leaf_hash", blob(31))}, rejects(Violation::Check)},
      {"a leaf hash of 33 bytes", {merkle_leaf(0, 1).set("leaf_hash", blob(33))}, rejects(Violation::Check)},
      {"a second leaf at one position", {merkle_leaf(0, 1), merkle_leaf(0, 2)}, rejects(Violation::Unique)},
      {"a second leaf for one chain event", {merkle_leaf(0, 1), merkle_leaf(1, 1)}, rejects(Violation::Unique)},
      {"one chain event in two tenants' trees",
       {merkle_leaf(0, 1), merkle_leaf(0, 1).set("tenant_id", "'t2'")}, ok()},
      {"a root hash of 31 bytes", {tree_head(1).set("root_hash", blob(31))}, rejects(Violation::Check)},
      {"a root hash of 33 bytes", {tree_head(1).set("root_hash", blob(33))}, rejects(Violation::Check)},
      {"a second head at one tree size", {tree_head(1), tree_head(1).set("signer_key_id", "'k-b'")},
       rejects(Violation::Unique)},
      {"a head written without witnesses",
       {tree_head(1)},
       reads("SELECT CAST(witness_signatures AS TEXT) FROM zuzadezuz.merkle_sth_log", "[]")},
  };
  run_cases(GetParam(), standard_keys(), cases);
}

DADUR_SCHEMA_TEST_DIALECTS(DirectoryTables);

}  // namespace
}  // namespace dadur_persist::migrations::testing
