// The consensus substrate: contributions with their cross-column rules, and the votes, ledgers,
// adjudication chain, promotions, delivery attestations, takedown schedule and watchers.
#include <string>
#include <vector>

#include "persist/migrations/tests/schema_db.hpp"

namespace dadur_persist::migrations::testing {
namespace {

class ConsensusTables : public SchemaTest {};

const std::string ANNOUNCEMENT_MESSAGE =
    "kavrinode_contributions: announcement_priority/authority_class constitutional asymmetry violation";
const std::string TAKEDOWN_MESSAGE = "kavrinode_contributions: takedown_notice subject_kind requires";
const std::string KEY_GRANT_MESSAGE =
    "kavrinode_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing "
    "mode";
const std::string CONSENT_MISSING_MESSAGE =
    "consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance";
const std::string CONSENT_STRAY_MESSAGE = "consent_record columns must be NULL when subject_kind <> consent_record";

const std::string SHA = "'" + std::string(64, 'a') + "'";

Row contribution(int id, const std::string& subject_kind = "proposal_text") {
  return Row("kavrinode.contributions", {{"contribution_id", uuid(id)},
                                         {"contribution_type", "'proposal'"},
                                         {"domain", "'d'"},
                                         {"language", "'en'"},
                                         {"subject_kind", q(subject_kind)},
                                         {"author_id", "'author'"},
                                         {"payload", "'{}'"},
                                         {"submitted_at", T0},
                                         {"signature", "'sig'"},
                                         {"signing_key_id", "'k'"},
                                         {"persist_row_hash", "'h'"}});
}

Row announcement(int id, const std::string& priority, const std::string& authority) {
  return contribution(id, "federation_announcement")
      .set("announcement_priority", q(priority))
      .set("announcement_authority_class", q(authority));
}

Row takedown(int id) {
  return contribution(id, "takedown_notice").set("media_content_sha256", SHA).set("takedown_legal_basis", "'dmca_512'");
}

Row key_grant(int id) {
  return contribution(id, "key_grant").set("key_grant_recipient_key_id", "'k-r'");
}

Row consent_record(int id) {
  return contribution(id, "consent_record")
      .set("consent_record_subject_key_id", "'k-s'")
      .set("consent_record_stance", "'revoked'");
}

// The audit envelope's required columns, shared by every consensus row.
Row consensus_row(const std::string& table, std::initializer_list<std::pair<std::string, std::string>> columns) {
  Row row(table, columns);
  row.set("signature", "'sig'").set("signing_key_id", "'k'").set("persist_row_hash", "'h'");
  return row;
}

Row vote(int id) {
  return consensus_row("kavrinode.votes", {{"vote_id", uuid(id)},
                                           {"contribution_id", uuid(1)},
                                           {"voter_id", "'v'"},
                                           {"domain", "'d'"},
                                           {"language", "'en'"},
                                           {"payload", "'{}'"},
                                           {"cast_at", T0}});
}

Row delivery(int peer) {
  return Row("kavrinode.federation_delivery_attestations", {{"announcement_id", uuid(2)},
                                                            {"announcement_canonical_hash", blob(32)},
                                                            {"peer_key_id", q("peer-" + std::to_string(peer))},
                                                            {"peer_pubkey_ed25519_base64", "'pk'"},
                                                            {"received_at", T0},
                                                            {"transport_id", "'dadezaver'"},
                                                            {"signature_classical", blob(64)},
                                                            {"persist_row_hash", "'h'"}});
}

Row scheduled_takedown() {
  return Row("kavrinode.scheduled_takedown_actions",
             {{"notice_contribution_id", uuid(3)}, {"scheduled_eviction_at", T1}, {"status", "'pending'"}});
}

Row consent_watch() {
  return Row("zuzadezuz.kavrinode_consent_sla_watch", {{"target_contribution_id", uuid(1)},
                                                       {"subject_key_id", "'k-s'"},
                                                       {"revocation_at", T0},
                                                       {"deadline_at", T1},
                                                       {"status", "'pending'"}});
}

Row promotion_watch() {
  return Row("zuzadezuz.kavrinode_revocation_promotion_watch", {{"revocation_contribution_id", uuid(1)},
                                                                {"admitted_at", T0},
                                                                {"promotion_deadline_at", T1},
                                                                {"status", "'pending'"}});
}

TEST_P(ConsensusTables, ContributionRules) {
  DADUR_REQUIRE_DIALECT(GetParam());
  auto update = [](const std::string& assignment) {
    return "UPDATE kavrinode.contributions SET " + assignment + " WHERE contribution_id = " + uuid(1);
  };
  const std::vector<Case> cases = {
      {"a contribution", {contribution(1)}, ok()},
      {"a contribution type outside the seven", {contribution(1).set("contribution_type", "'vote'")},
       rejects(Violation::Check)},
      {"the halt signal signed by its authority", {announcement(1, "roriri_carrier", "varudoza_dizoza")}, ok()},
      {"the halt signal signed by a root authority", {announcement(1, "roriri_carrier", "root_wa")},
       aborts(ANNOUNCEMENT_MESSAGE), rejects(Violation::Check)},
      {"the halt authority signing an urgent announcement", {announcement(1, "urgent", "varudoza_dizoza")},
       aborts(ANNOUNCEMENT_MESSAGE), rejects(Violation::Check)},
      {"the halt signal without an authority",
       {contribution(1, "federation_announcement").set("announcement_priority", "'roriri_carrier'")},
       aborts(ANNOUNCEMENT_MESSAGE), rejects(Violation::Check)},
      {"an announcement with one of its two columns",
       {contribution(1, "federation_announcement").set("announcement_priority", "'advisory'")},
       aborts(ANNOUNCEMENT_MESSAGE), rejects(Violation::Check)},
      {"a proposal carrying an announcement column", {contribution(1).set("announcement_priority", "'advisory'")},
       aborts(ANNOUNCEMENT_MESSAGE), rejects(Violation::Check)},
      {"an announcement priority outside the set", {announcement(1, "loud", "root_wa")}, rejects(Violation::Check)},
      {"demoting the halt signal by update",
       {announcement(1, "roriri_carrier", "varudoza_dizoza"), update("announcement_priority = 'urgent'")},
       aborts(ANNOUNCEMENT_MESSAGE), rejects(Violation::Check)},
      {"a takedown notice", {takedown(1)}, ok()},
      {"a takedown notice without a content hash", {takedown(1).drop("media_content_sha256")},
       aborts(TAKEDOWN_MESSAGE), rejects(Violation::Check)},
      {"a takedown notice without a legal basis", {takedown(1).drop("takedown_legal_basis")},
       aborts(TAKEDOWN_MESSAGE), rejects(Violation::Check)},
      {"a legal basis outside the ten", {takedown(1).set("takedown_legal_basis", "'gdpr_17'")},
       rejects(Violation::Check)},
      {"a proposal carrying a legal basis", {contribution(1).set("takedown_legal_basis", "'court_order'")},
       aborts(TAKEDOWN_MESSAGE), rejects(Violation::Check)},
      {"a proposal carrying a content hash", {contribution(1).set("media_content_sha256", SHA)}, ok()},
      {"a content-addressed key grant", {key_grant(1).set("media_content_sha256", SHA)}, ok()},
      {"a stream-addressed key grant",
       {key_grant(1).set("key_grant_stream_id", "'s1'").set("key_grant_stream_epoch", "3")}, ok()},
      {"a key grant with both addressing modes",
       {key_grant(1).set("media_content_sha256", SHA).set("key_grant_stream_id", "'s1'").set("key_grant_stream_epoch",
                                                                                              "3")},
       aborts(KEY_GRANT_MESSAGE), rejects(Violation::Check)},
      {"a key grant with a content hash and a stream", {key_grant(1).set("media_content_sha256", SHA).set("key_grant_stream_id", "'s1'")},
       aborts(KEY_GRANT_MESSAGE), rejects(Violation::Check)},
      {"a key grant with a stream but no epoch", {key_grant(1).set("key_grant_stream_id", "'s1'")},
       aborts(KEY_GRANT_MESSAGE), rejects(Violation::Check)},
      {"a key grant without a recipient",
       {key_grant(1).drop("key_grant_recipient_key_id").set("media_content_sha256", SHA)}, aborts(KEY_GRANT_MESSAGE),
       rejects(Violation::Check)},
      {"a proposal carrying a grant recipient", {contribution(1).set("key_grant_recipient_key_id", "'k-r'")},
       aborts(KEY_GRANT_MESSAGE), rejects(Violation::Check)},
      {"a proposal carrying a stream id", {contribution(1).set("key_grant_stream_id", "'s1'")},
       aborts(KEY_GRANT_MESSAGE), rejects(Violation::Check)},
      {"a proposal carrying a stream epoch", {contribution(1).set("key_grant_stream_epoch", "1")},
       aborts(KEY_GRANT_MESSAGE), rejects(Violation::Check)},
      {"a content hash in upper case", {contribution(1).set("media_content_sha256", "'" + std::string(64, 'A') + "'")},
       rejects(Violation::Check)},
      {"a content hash of 63 digits", {contribution(1).set("media_content_sha256", "'" + std::string(63, 'a') + "'")},
       rejects(Violation::Check)},
      {"a content hash with a letter past f",
       {contribution(1).set("media_content_sha256", "'" + std::string(63, 'a') + "g'")}, rejects(Violation::Check)},
      {"a consent record", {consent_record(1)}, ok()},
      {"a consent record without a stance", {consent_record(1).drop("consent_record_stance")},
       aborts(CONSENT_MISSING_MESSAGE), rejects(Violation::Check)},
      {"a proposal carrying a consent stance", {contribution(1).set("consent_record_stance", "'granted'")},
       aborts(CONSENT_STRAY_MESSAGE), rejects(Violation::Check)},
      {"clearing the stance of a consent record", {consent_record(1), update("consent_record_stance = NULL")},
       aborts(CONSENT_MISSING_MESSAGE), rejects(Violation::Check)},
      {"giving a proposal a consent subject", {contribution(1), update("consent_record_subject_key_id = 'k-s'")},
       aborts(CONSENT_STRAY_MESSAGE), rejects(Violation::Check)},
      {"a consent stance outside the three", {consent_record(1).set("consent_record_stance", "'maybe'")},
       rejects(Violation::Check)},
      {"a bilateral pairing on any contribution", {contribution(1).set("consent_record_bilateral_pair_id", "'p'")},
       ok()},
      {"promoting a contribution",
       {contribution(1), update("is_canonical = TRUE, canonicalized_at = " + std::string(T1))},
       reads("SELECT CAST(CAST(is_canonical AS INTEGER) AS TEXT) FROM kavrinode.contributions", "1")},
  };
  run_cases(GetParam(), {}, cases);
}

TEST_P(ConsensusTables, SideTables) {
  DADUR_REQUIRE_DIALECT(GetParam());
  const std::vector<std::string> setup = {contribution(1), announcement(2, "advisory", "root_wa"), takedown(3)};
  auto expertise = [](const std::string& value) {
    return "INSERT INTO kavrinode.expertise_ledger (contributor_id, domain, language, expertise) VALUES ('c', 'd', "
           "'en', " + value + ")";
  };
  const std::string moderation =
      consensus_row("kavrinode.moderation_events", {{"moderation_id", uuid(10)},
                                                    {"target_contributor", "'c'"},
                                                    {"accuser_id", "'a'"},
                                                    {"payload", "'{}'"},
                                                    {"filed_at", T0}});
  auto slashing = [](int moderation_id) {
    return consensus_row("kavrinode.slashing_attestations", {{"slashing_id", uuid(11)},
                                                             {"moderation_id", uuid(moderation_id)},
                                                             {"adjudicator_id", "'j'"},
                                                             {"payload", "'{}'"},
                                                             {"attested_at", T0}})
        .sql();
  };
  const std::string promotion_pg = consensus_row("kavrinode.promotion_attestations",
                                                 {{"attestation_id", uuid(20)},
                                                  {"target_kind", "'ledger'"},
                                                  {"target_ids", "'{" + uuid(1).substr(1, 36) + "}'"},
                                                  {"attested_by", "'c'"},
                                                  {"aggregate_evidence", "'{}'"},
                                                  {"attested_at", T0}});
  const std::string promotion_sqlite = consensus_row("kavrinode.promotion_attestations",
                                                     {{"attestation_id", uuid(20)},
                                                      {"target_kind", "'ledger'"},
                                                      {"target_ids", "'[\"" + uuid(1).substr(1, 36) + "\"]'"},
                                                      {"attested_by", "'c'"},
                                                      {"aggregate_evidence", "'{}'"},
                                                      {"attested_at", T0}});
  auto count = [](const std::string& table) { return "SELECT count(*) FROM " + table; };
  const std::vector<Case> cases = {
      {"an expertise of 1.0", {expertise("1.0")}, ok()},
      {"an expertise of 1.01", {expertise("1.01")}, rejects(Violation::Check)},
      {"a negative expertise", {expertise("-0.1")}, rejects(Violation::Check)},
      {"a negative credit balance",
       {"INSERT INTO kavrinode.credits_ledger (contributor_id, domain, language, subject, balance) "
        "VALUES ('c', 'd', 'en', 's', -3.5)"},
       ok()},
      {"a ledger entry naming a missing contribution",
       {"INSERT INTO kavrinode.credits_ledger (contributor_id, domain, language, subject, last_update_contribution) "
        "VALUES ('c', 'd', 'en', 's', " + uuid(99) + ")"},
       rejects(Violation::ForeignKey)},
      {"a vote on a contribution", {vote(1)}, ok()},
      {"a free-form poll vote", {vote(1).set("contribution_id", "NULL")}, ok()},
      {"a vote on a missing contribution", {vote(1).set("contribution_id", uuid(99))}, rejects(Violation::ForeignKey)},
      {"the adjudication chain", {moderation, slashing(10)}, ok()},
      {"a slashing of a missing accusation", {slashing(99)}, rejects(Violation::ForeignKey)},
      {"a promotion of kind ledger", {promotion_pg}, rejects(Violation::Check), std::nullopt, {promotion_sqlite}},
      {"a delivery attestation", {delivery(1)}, ok()},
      {"a delivery attestation without its post-quantum half", {delivery(1)},
       reads("SELECT CASE WHEN signature_pqc IS NULL THEN 'none' ELSE 'some' END "
             "FROM kavrinode.federation_delivery_attestations",
             "none")},
      {"an announcement hash of 31 bytes", {delivery(1).set("announcement_canonical_hash", blob(31))},
       rejects(Violation::Check)},
      {"a classical signature of 63 bytes", {delivery(1).set("signature_classical", blob(63))},
       rejects(Violation::Check)},
      {"a post-quantum signature of 3308 bytes", {delivery(1).set("signature_pqc", blob(3308))},
       rejects(Violation::Check)},
      {"a post-quantum signature of 3309 bytes", {delivery(1).set("signature_pqc", blob(3309))}, ok()},
      {"an unknown transport", {delivery(1).set("transport_id", "'carrier_pigeon'")}, rejects(Violation::Check)},
      {"a second attestation by one peer", {delivery(1), delivery(1)}, rejects(Violation::Unique)},
      {"deleting an announcement with delivery evidence",
       {delivery(1), "DELETE FROM kavrinode.contributions WHERE contribution_id = " + uuid(2)},
       rejects(Violation::ForeignKey)},
      {"a scheduled takedown", {scheduled_takedown()}, ok()},
      {"a second schedule for one notice", {scheduled_takedown(), scheduled_takedown()}, rejects(Violation::Unique)},
      {"a takedown status outside the four", {scheduled_takedown().set("status", "'done'")},
       rejects(Violation::Check)},
      {"deleting a scheduled notice",
       {scheduled_takedown(), "DELETE FROM kavrinode.contributions WHERE contribution_id = " + uuid(3)},
       rejects(Violation::ForeignKey)},
      {"a consent watch status outside the three", {consent_watch().set("status", "'late'")},
       rejects(Violation::Check)},
      {"a promotion watch status outside the three", {promotion_watch().set("status", "'late'")},
       rejects(Violation::Check)},
      {"deleting a contribution that only watchers name",
       {consent_watch(), promotion_watch(), "DELETE FROM kavrinode.contributions WHERE contribution_id = " + uuid(1)},
       reads("SELECT CAST((" + count("zuzadezuz.kavrinode_consent_sla_watch") + ") + (" +
                 count("zuzadezuz.kavrinode_revocation_promotion_watch") + ") AS TEXT)",
             "0")},
  };
  run_cases(GetParam(), setup, cases);
}

DADUR_SCHEMA_TEST_DIALECTS(ConsensusTables);

}  // namespace
}  // namespace dadur_persist::migrations::testing
