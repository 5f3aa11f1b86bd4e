// The directory operations both back ends answer with one body: signed attestations and their
// local tier, revocations, organisations, memberships and partner records
// (persist/store/federation_attestations.hpp, persist/store/federation_operational.hpp), and the
// groups, goals and witnesses (persist/store/federation_groups.hpp,
// persist/store/federation_group_records.hpp). Each
// back end's directory derives from this class and names the back end its rows live on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/store/dialect_rows.hpp"

namespace dadur_persist::store {

namespace federation = dadur_persist::federation;

class SharedRowsDirectory : public federation::FederationDirectory {
 public:

  federation::Result<void> put_attestation(federation::Attestation record) const override;
  federation::Result<std::optional<federation::Attestation>> get_attestation(
      std::string_view attestation_id) const override;
  federation::Result<std::vector<federation::Attestation>> list_attestations_by(
      std::string_view attesting_key_id) const override;
  federation::Result<std::vector<federation::Attestation>> list_attestations_for(
      std::string_view attested_key_id) const override;
  federation::Result<std::vector<federation::Attestation>> attestations_binding_content(
      std::string_view content_hash) const override;
  federation::Result<std::vector<federation::Attestation>> list_consent_revocations(
      std::optional<dadur_base::rfc3339::Instant> since) const override;
  federation::Result<std::string> attestation_upsert_local(federation::LocalAttestationInput input) const override;
  federation::Result<std::string> attestation_insert_local(federation::LocalAttestationInput input) const override;
  federation::Result<bool> promote_attestation(std::string_view attestation_id, std::string scrub_signature_classical,
                                               std::optional<std::string> scrub_signature_pqc,
                                               std::string original_content_hash, std::string scrub_key_id,
                                               dadur_base::rfc3339::Instant scrub_timestamp,
                                               std::optional<dadur_base::json::Value> envelope = std::nullopt) const override;
  federation::Result<void> attach_attestation_pqc_signature(std::string_view attestation_id,
                                                            std::string_view scrub_signature_pqc) const override;
  federation::Result<std::vector<federation::HybridPendingRow>> list_hybrid_pending_attestations(
      std::int64_t limit, std::optional<std::string_view> signer_key_id = std::nullopt) const override;
  federation::Result<void> put_revocation(federation::Revocation revocation) const override;
  federation::Result<std::vector<federation::Revocation>> revocations_for(
      std::string_view revoked_key_id) const override;
  federation::Result<std::optional<federation::Revocation>> get_revocation(
      std::string_view revocation_id) const override;
  federation::Result<void> attach_revocation_pqc_signature(std::string_view revocation_id,
                                                           std::string_view scrub_signature_pqc) const override;
  federation::Result<std::vector<federation::HybridPendingRow>> list_hybrid_pending_revocations(
      std::int64_t limit, std::optional<std::string_view> signer_key_id = std::nullopt) const override;
  federation::Result<void> put_organization(federation::Organization record,
                                            std::vector<federation::ThresholdMember> key_directory,
                                            std::vector<std::string> root_stewards) const override;
  federation::Result<void> put_org_membership(federation::OrgMembership record,
                                              std::vector<federation::ThresholdMember> key_directory,
                                              std::vector<std::string> root_stewards) const override;
  federation::Result<void> put_partner_record(federation::SignedPartnerRecord record,
                                              std::vector<federation::ThresholdMember> steward_roster) const override;
  federation::Result<std::vector<federation::Organization>> list_organizations_for(
      std::string_view org_id) const override;
  federation::Result<std::vector<federation::OrgMembership>> list_org_memberships_for(
      std::string_view org_id) const override;
  federation::Result<std::vector<federation::PartnerRecord>> list_partner_records_for(
      std::string_view license_id) const override;
  federation::Result<std::vector<federation::Organization>> list_organizations_since(
      std::optional<dadur_base::rfc3339::Instant> since, std::uint32_t limit) const override;
  federation::Result<std::vector<federation::OrgMembership>> list_org_memberships_since(
      std::optional<dadur_base::rfc3339::Instant> since, std::uint32_t limit) const override;
  federation::Result<std::vector<federation::PartnerRecord>> list_partner_records_since(
      std::optional<dadur_base::rfc3339::Instant> since, std::uint32_t limit) const override;
  federation::Result<std::vector<federation::SignedPartnerRecord>> list_signed_partner_records_since(
      std::optional<dadur_base::rfc3339::Instant> since, std::uint32_t limit) const override;

  // ---- families, communities, versions, revocations (persist/store/federation_groups.hpp) ----
  federation::Result<void> put_family(federation::Family family) const override;
  federation::Result<std::optional<federation::Family>> lookup_family(std::string_view family_key_id) const override;
  federation::Result<bool> add_family_member(std::string_view family_key_id,
                                             federation::FamilyMember member) const override;
  federation::Result<std::vector<federation::Family>> list_families_for_member(
      std::string_view member_identity_key_id) const override;
  federation::Result<void> put_community(federation::Community community) const override;
  federation::Result<std::optional<federation::Community>> lookup_community(
      std::string_view community_key_id) const override;
  federation::Result<bool> add_community_member(std::string_view community_key_id,
                                                federation::CommunityMember member) const override;
  federation::Result<std::vector<federation::Community>> list_communities_for_member(
      std::string_view member_identity_key_id) const override;
  federation::Result<std::vector<federation::Community>> communities_containing(std::string_view cell_id) const override;
  federation::Result<std::uint32_t> supersede_group_row(
      federation::Cohort cohort, dadur_base::json::Value new_row,
      std::optional<dadur_base::json::Value> authorization,
      std::optional<std::string> expected_prior_hash = std::nullopt) const override;
  federation::Result<std::vector<federation::GroupVersion>> list_group_versions(
      federation::Cohort cohort, std::string_view group_key_id) const override;
  federation::Result<void> put_family_membership_revocation(
      federation::FamilyMembershipRevocation revocation) const override;
  federation::Result<void> put_community_membership_revocation(
      federation::CommunityMembershipRevocation revocation) const override;
  federation::Result<std::vector<federation::FamilyMembershipRevocation>> list_family_membership_revocations_for(
      std::string_view family_key_id) const override;
  federation::Result<std::vector<federation::CommunityMembershipRevocation>> list_community_membership_revocations_for(
      std::string_view community_key_id) const override;

  // ---- proofs, hard cases, goals, witnesses (persist/store/federation_group_records.hpp) ----
  federation::Result<void> put_location_proof(federation::LocationProof proof) const override;
  federation::Result<std::vector<federation::LocationProof>> list_location_proofs_for(
      std::string_view subject_key_id) const override;
  federation::Result<void> record_hard_case(federation::hard_case::HardCaseEvent event) const override;
  federation::Result<std::vector<federation::hard_case::HardCaseEvent>> list_hard_case_events(
      federation::HardCaseFilter filter) const override;
  federation::Result<void> put_goal(federation::Goal goal) const override;
  federation::Result<std::optional<federation::Goal>> get_goal(const federation::goal::Uuid& goal_id) const override;
  federation::Result<std::vector<federation::Goal>> list_goals(federation::GoalsFilter filter) const override;
  federation::Result<void> retire_goal(const federation::goal::Uuid& goal_id,
                                       dadur_base::rfc3339::Instant retired_at) const override;
  federation::Result<void> put_wholeness_witness(
      const federation::WholenessWitness& witness, std::string_view signature,
      std::optional<std::string_view> signature_ml_dsa_65, std::string_view pqc_key_id,
      std::string_view ed25519_pubkey_b64, std::optional<std::string_view> ml_dsa_65_pubkey_b64,
      std::optional<std::span<const std::string>> leaves = std::nullopt) const override;
  federation::Result<std::vector<federation::StoredWitness>> list_wholeness_witnesses_for_peer(
      std::string_view peer_id) const override;
  federation::Result<std::optional<std::uint64_t>> last_witness_epoch_for_peer(std::string_view peer_id) const override;

 protected:
  // The back end this directory's rows live on.
  virtual dialect_rows::BackendRef rows_backend() const = 0;
};

}  // namespace dadur_persist::store
