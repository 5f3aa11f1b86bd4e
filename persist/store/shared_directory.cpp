// The operations of SharedRowsDirectory: one body for both back ends, run on the back end the
// derived directory names.
#include "persist/store/shared_directory.hpp"

#include "persist/store/federation_attestations.hpp"
#include "persist/store/federation_group_records.hpp"
#include "persist/store/federation_groups.hpp"
#include "persist/store/federation_operational.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::store {

using federation::Attestation;
using federation::HybridPendingRow;
using federation::Revocation;
using Instant = dadur_base::rfc3339::Instant;

federation::Result<void> SharedRowsDirectory::put_attestation(Attestation record) const {
  return attestation_rows::put_attestation(rows_backend(), *this, std::move(record));
}
federation::Result<std::optional<Attestation>> SharedRowsDirectory::get_attestation(std::string_view attestation_id) const {
  return attestation_rows::get_attestation(rows_backend(), attestation_id);
}
federation::Result<std::vector<Attestation>> SharedRowsDirectory::list_attestations_by(std::string_view attesting_key_id) const {
  return attestation_rows::list_attestations_by(rows_backend(), attesting_key_id);
}
federation::Result<std::vector<Attestation>> SharedRowsDirectory::list_attestations_for(std::string_view attested_key_id) const {
  return attestation_rows::list_attestations_for(rows_backend(), attested_key_id);
}
federation::Result<std::vector<Attestation>> SharedRowsDirectory::attestations_binding_content(std::string_view content_hash) const {
  return attestation_rows::attestations_binding_content(rows_backend(), content_hash);
}
federation::Result<std::vector<Attestation>> SharedRowsDirectory::list_consent_revocations(std::optional<Instant> since) const {
  return attestation_rows::list_consent_revocations(rows_backend(), since);
}
federation::Result<std::string> SharedRowsDirectory::attestation_upsert_local(federation::LocalAttestationInput input) const {
  return attestation_rows::write_local_attestation(rows_backend(), std::move(input), true);
}
federation::Result<std::string> SharedRowsDirectory::attestation_insert_local(federation::LocalAttestationInput input) const {
  return attestation_rows::write_local_attestation(rows_backend(), std::move(input), false);
}
federation::Result<bool> SharedRowsDirectory::promote_attestation(std::string_view attestation_id, std::string scrub_signature_classical,
                                         std::optional<std::string> scrub_signature_pqc,
                                         std::string original_content_hash, std::string scrub_key_id,
                                         Instant scrub_timestamp, std::optional<dadur_base::json::Value> envelope) const {
  return attestation_rows::promote_attestation(rows_backend(), attestation_id, std::move(scrub_signature_classical),
                                               std::move(scrub_signature_pqc), std::move(original_content_hash),
                                               std::move(scrub_key_id), scrub_timestamp, std::move(envelope));
}
federation::Result<void> SharedRowsDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                      std::string_view scrub_signature_pqc) const {
  return attestation_rows::attach_attestation_pqc_signature(rows_backend(), attestation_id, scrub_signature_pqc);
}
federation::Result<std::vector<HybridPendingRow>> SharedRowsDirectory::list_hybrid_pending_attestations(
    std::int64_t limit, std::optional<std::string_view> signer_key_id) const {
  return attestation_rows::list_hybrid_pending_attestations(rows_backend(), limit, signer_key_id);
}
federation::Result<void> SharedRowsDirectory::put_revocation(Revocation revocation) const {
  return attestation_rows::put_revocation(rows_backend(), *this, std::move(revocation));
}
federation::Result<std::vector<Revocation>> SharedRowsDirectory::revocations_for(std::string_view revoked_key_id) const {
  return attestation_rows::revocations_for(rows_backend(), revoked_key_id);
}
federation::Result<std::optional<Revocation>> SharedRowsDirectory::get_revocation(std::string_view revocation_id) const {
  return attestation_rows::get_revocation(rows_backend(), revocation_id);
}
federation::Result<void> SharedRowsDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                     std::string_view scrub_signature_pqc) const {
  return attestation_rows::attach_revocation_pqc_signature(rows_backend(), revocation_id, scrub_signature_pqc);
}
federation::Result<std::vector<HybridPendingRow>> SharedRowsDirectory::list_hybrid_pending_revocations(
    std::int64_t limit, std::optional<std::string_view> signer_key_id) const {
  return attestation_rows::list_hybrid_pending_revocations(rows_backend(), limit, signer_key_id);
}

namespace rows = operational_rows;

federation::Result<void> SharedRowsDirectory::put_organization(federation::Organization record,
                                      std::vector<federation::ThresholdMember> key_directory,
                                      std::vector<std::string> root_stewards) const {
  return rows::put_organization(rows_backend(), *this, std::move(record), std::move(key_directory),
                                std::move(root_stewards));
}
federation::Result<void> SharedRowsDirectory::put_org_membership(federation::OrgMembership record,
                                        std::vector<federation::ThresholdMember> key_directory,
                                        std::vector<std::string> root_stewards) const {
  return rows::put_org_membership(rows_backend(), *this, std::move(record), std::move(key_directory),
                                  std::move(root_stewards));
}
federation::Result<void> SharedRowsDirectory::put_partner_record(federation::SignedPartnerRecord record,
                                        std::vector<federation::ThresholdMember> steward_roster) const {
  return rows::put_partner_record(rows_backend(), std::move(record), std::move(steward_roster));
}
federation::Result<std::vector<federation::Organization>> SharedRowsDirectory::list_organizations_for(std::string_view org_id) const {
  return rows::list_organizations_for(rows_backend(), org_id);
}
federation::Result<std::vector<federation::OrgMembership>> SharedRowsDirectory::list_org_memberships_for(std::string_view org_id) const {
  return rows::list_org_memberships_for(rows_backend(), org_id);
}
federation::Result<std::vector<federation::PartnerRecord>> SharedRowsDirectory::list_partner_records_for(std::string_view license_id) const {
  return rows::list_partner_records_for(rows_backend(), license_id);
}
federation::Result<std::vector<federation::Organization>> SharedRowsDirectory::list_organizations_since(std::optional<Instant> since,
                                                                               std::uint32_t limit) const {
  return rows::list_organizations_since(rows_backend(), since, limit);
}
federation::Result<std::vector<federation::OrgMembership>> SharedRowsDirectory::list_org_memberships_since(std::optional<Instant> since,
                                                                                  std::uint32_t limit) const {
  return rows::list_org_memberships_since(rows_backend(), since, limit);
}
federation::Result<std::vector<federation::PartnerRecord>> SharedRowsDirectory::list_partner_records_since(std::optional<Instant> since,
                                                                                  std::uint32_t limit) const {
  return rows::list_partner_records_since(rows_backend(), since, limit);
}
federation::Result<std::vector<federation::SignedPartnerRecord>> SharedRowsDirectory::list_signed_partner_records_since(
    std::optional<Instant> since, std::uint32_t limit) const {
  return rows::list_signed_partner_records_since(rows_backend(), since, limit);
}

namespace groups = group_rows;
namespace records = record_rows;

federation::Result<void> SharedRowsDirectory::put_family(federation::Family family) const {
  return groups::put_family(rows_backend(), std::move(family));
}
federation::Result<std::optional<federation::Family>> SharedRowsDirectory::lookup_family(std::string_view key) const {
  return groups::lookup_family(rows_backend(), key);
}
federation::Result<bool> SharedRowsDirectory::add_family_member(std::string_view key, federation::FamilyMember member) const {
  return groups::add_family_member(rows_backend(), key, std::move(member));
}
federation::Result<std::vector<federation::Family>> SharedRowsDirectory::list_families_for_member(
    std::string_view member) const {
  return groups::list_families_for_member(rows_backend(), member);
}
federation::Result<void> SharedRowsDirectory::put_community(federation::Community community) const {
  return groups::put_community(rows_backend(), *this, std::move(community));
}
federation::Result<std::optional<federation::Community>> SharedRowsDirectory::lookup_community(std::string_view key) const {
  return groups::lookup_community(rows_backend(), key);
}
federation::Result<bool> SharedRowsDirectory::add_community_member(std::string_view key,
                                                                   federation::CommunityMember member) const {
  return groups::add_community_member(rows_backend(), *this, key, std::move(member));
}
federation::Result<std::vector<federation::Community>> SharedRowsDirectory::list_communities_for_member(
    std::string_view member) const {
  return groups::list_communities_for_member(rows_backend(), member);
}
federation::Result<std::vector<federation::Community>> SharedRowsDirectory::communities_containing(
    std::string_view cell_id) const {
  return groups::communities_containing(rows_backend(), cell_id);
}
federation::Result<std::uint32_t> SharedRowsDirectory::supersede_group_row(
    federation::Cohort cohort, dadur_base::json::Value new_row, std::optional<dadur_base::json::Value> authorization,
    std::optional<std::string> expected_prior_hash) const {
  return groups::supersede_group_row(rows_backend(), *this, cohort, std::move(new_row), std::move(authorization),
                                     std::move(expected_prior_hash));
}
federation::Result<std::vector<federation::GroupVersion>> SharedRowsDirectory::list_group_versions(
    federation::Cohort cohort, std::string_view key) const {
  return groups::list_group_versions(rows_backend(), cohort, key);
}
federation::Result<void> SharedRowsDirectory::put_family_membership_revocation(
    federation::FamilyMembershipRevocation revocation) const {
  return groups::put_family_membership_revocation(rows_backend(), std::move(revocation));
}
federation::Result<void> SharedRowsDirectory::put_community_membership_revocation(
    federation::CommunityMembershipRevocation revocation) const {
  return groups::put_community_membership_revocation(rows_backend(), std::move(revocation));
}
federation::Result<std::vector<federation::FamilyMembershipRevocation>>
SharedRowsDirectory::list_family_membership_revocations_for(std::string_view key) const {
  return groups::list_family_membership_revocations_for(rows_backend(), key);
}
federation::Result<std::vector<federation::CommunityMembershipRevocation>>
SharedRowsDirectory::list_community_membership_revocations_for(std::string_view key) const {
  return groups::list_community_membership_revocations_for(rows_backend(), key);
}

federation::Result<void> SharedRowsDirectory::put_location_proof(federation::LocationProof proof) const {
  return records::put_location_proof(rows_backend(), std::move(proof));
}
federation::Result<std::vector<federation::LocationProof>> SharedRowsDirectory::list_location_proofs_for(
    std::string_view subject_key_id) const {
  return records::list_location_proofs_for(rows_backend(), subject_key_id);
}
federation::Result<void> SharedRowsDirectory::record_hard_case(federation::hard_case::HardCaseEvent event) const {
  return records::record_hard_case(rows_backend(), event);
}
federation::Result<std::vector<federation::hard_case::HardCaseEvent>> SharedRowsDirectory::list_hard_case_events(
    federation::HardCaseFilter filter) const {
  return records::list_hard_case_events(rows_backend(), std::move(filter));
}
federation::Result<void> SharedRowsDirectory::put_goal(federation::Goal goal) const {
  return records::put_goal(rows_backend(), std::move(goal));
}
federation::Result<std::optional<federation::Goal>> SharedRowsDirectory::get_goal(const federation::goal::Uuid& goal_id) const {
  return records::get_goal(rows_backend(), goal_id);
}
federation::Result<std::vector<federation::Goal>> SharedRowsDirectory::list_goals(federation::GoalsFilter filter) const {
  return records::list_goals(rows_backend(), std::move(filter));
}
federation::Result<void> SharedRowsDirectory::retire_goal(const federation::goal::Uuid& goal_id, Instant retired_at) const {
  return records::retire_goal(rows_backend(), goal_id, retired_at);
}
federation::Result<void> SharedRowsDirectory::put_wholeness_witness(
    const federation::WholenessWitness& witness, std::string_view signature,
    std::optional<std::string_view> signature_ml_dsa_65, std::string_view pqc_key_id, std::string_view ed25519_pubkey_b64,
    std::optional<std::string_view> ml_dsa_65_pubkey_b64, std::optional<std::span<const std::string>> leaves) const {
  return records::put_wholeness_witness(rows_backend(), witness, signature, signature_ml_dsa_65, pqc_key_id,
                                        ed25519_pubkey_b64, ml_dsa_65_pubkey_b64, leaves);
}
federation::Result<std::vector<federation::StoredWitness>> SharedRowsDirectory::list_wholeness_witnesses_for_peer(
    std::string_view peer_id) const {
  return records::list_wholeness_witnesses_for_peer(rows_backend(), peer_id);
}
federation::Result<std::optional<std::uint64_t>> SharedRowsDirectory::last_witness_epoch_for_peer(
    std::string_view peer_id) const {
  return records::last_witness_epoch_for_peer(rows_backend(), peer_id);
}

}  // namespace dadur_persist::store
