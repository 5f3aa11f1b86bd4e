#include "persist/federation/directory.hpp"

#include <algorithm>
#include <unordered_set>

namespace dadur_persist::federation {

namespace {

template <class Write>
std::expected<std::vector<std::string>, BatchError> write_each(std::vector<LocalAttestationInput> inputs, Write write) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = write(std::move(input));
    if (!id) return std::unexpected(BatchError{std::move(id.error()), std::move(ids)});
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

Result<std::vector<IdentityOccurrence>> FederationDirectory::list_identity_occurrences_active(
    std::string_view identity_key_id) const {
  auto revocations = list_identity_occurrence_revocations_for(identity_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const auto now = dadur_base::rfc3339::Instant::now();
  std::unordered_set<std::string> revoked;
  for (const auto& r : *revocations) {
    if (r.effective_at <= now) revoked.insert(r.occurrence_key_id);
  }
  auto occurrences = list_identity_occurrences_for(identity_key_id);
  if (!occurrences) return std::unexpected(std::move(occurrences.error()));
  std::vector<IdentityOccurrence> active;
  active.reserve(occurrences->size());
  for (auto& o : *occurrences) {
    if (!revoked.contains(o.occurrence_key_id)) active.push_back(std::move(o));
  }
  return active;
}

Result<void> FederationDirectory::record_hard_case(hard_case::HardCaseEvent) const {
  return std::unexpected(backend("record_hard_case: not available on this directory"));
}

namespace {
Error unavailable(std::string_view operation) {
  return backend(std::string(operation) + ": not available on this directory");
}
}  // namespace

Result<void> FederationDirectory::put_family(Family) const { return std::unexpected(unavailable("put_family")); }
Result<std::optional<Family>> FederationDirectory::lookup_family(std::string_view) const {
  return std::unexpected(unavailable("lookup_family"));
}
Result<bool> FederationDirectory::add_family_member(std::string_view, FamilyMember) const {
  return std::unexpected(unavailable("add_family_member"));
}
Result<void> FederationDirectory::put_community(Community) const { return std::unexpected(unavailable("put_community")); }
Result<bool> FederationDirectory::add_community_member(std::string_view, CommunityMember) const {
  return std::unexpected(unavailable("add_community_member"));
}
Result<std::vector<Community>> FederationDirectory::communities_containing(std::string_view) const {
  return std::unexpected(unavailable("communities_containing"));
}
Result<std::uint32_t> FederationDirectory::supersede_group_row(Cohort, dadur_base::json::Value,
                                                               std::optional<dadur_base::json::Value>) const {
  return std::unexpected(unavailable("supersede_group_row"));
}
Result<std::vector<GroupVersion>> FederationDirectory::list_group_versions(Cohort, std::string_view) const {
  return std::unexpected(unavailable("list_group_versions"));
}
Result<void> FederationDirectory::put_family_membership_revocation(FamilyMembershipRevocation) const {
  return std::unexpected(unavailable("put_family_membership_revocation"));
}
Result<void> FederationDirectory::put_community_membership_revocation(CommunityMembershipRevocation) const {
  return std::unexpected(unavailable("put_community_membership_revocation"));
}
Result<std::vector<FamilyMembershipRevocation>> FederationDirectory::list_family_membership_revocations_for(
    std::string_view) const {
  return std::unexpected(unavailable("list_family_membership_revocations_for"));
}
Result<std::vector<CommunityMembershipRevocation>> FederationDirectory::list_community_membership_revocations_for(
    std::string_view) const {
  return std::unexpected(unavailable("list_community_membership_revocations_for"));
}
Result<void> FederationDirectory::put_location_proof(LocationProof) const {
  return std::unexpected(unavailable("put_location_proof"));
}
Result<std::vector<LocationProof>> FederationDirectory::list_location_proofs_for(std::string_view) const {
  return std::unexpected(unavailable("list_location_proofs_for"));
}
Result<std::vector<hard_case::HardCaseEvent>> FederationDirectory::list_hard_case_events(HardCaseFilter) const {
  return std::unexpected(unavailable("list_hard_case_events"));
}
Result<void> FederationDirectory::put_goal(Goal) const { return std::unexpected(unavailable("put_goal")); }
Result<std::optional<Goal>> FederationDirectory::get_goal(const goal::Uuid&) const {
  return std::unexpected(unavailable("get_goal"));
}
Result<std::vector<Goal>> FederationDirectory::list_goals(GoalsFilter) const {
  return std::unexpected(unavailable("list_goals"));
}
Result<void> FederationDirectory::retire_goal(const goal::Uuid&, dadur_base::rfc3339::Instant) const {
  return std::unexpected(unavailable("retire_goal"));
}
Result<void> FederationDirectory::put_wholeness_witness(const WholenessWitness&, std::string_view,
                                                        std::optional<std::string_view>, std::string_view,
                                                        std::string_view, std::optional<std::string_view>,
                                                        std::optional<std::span<const std::string>>) const {
  return std::unexpected(unavailable("put_wholeness_witness"));
}
Result<std::vector<StoredWitness>> FederationDirectory::list_wholeness_witnesses_for_peer(std::string_view) const {
  return std::unexpected(unavailable("list_wholeness_witnesses_for_peer"));
}
Result<std::optional<std::uint64_t>> FederationDirectory::last_witness_epoch_for_peer(std::string_view) const {
  return std::unexpected(unavailable("last_witness_epoch_for_peer"));
}

Result<void> FederationDirectory::put_organization(Organization, std::vector<ThresholdMember>,
                                                   std::vector<std::string>) const {
  return std::unexpected(unavailable("put_organization"));
}
Result<void> FederationDirectory::put_org_membership(OrgMembership, std::vector<ThresholdMember>,
                                                     std::vector<std::string>) const {
  return std::unexpected(unavailable("put_org_membership"));
}
Result<void> FederationDirectory::put_partner_record(SignedPartnerRecord, std::vector<ThresholdMember>) const {
  return std::unexpected(unavailable("put_partner_record"));
}
Result<std::vector<Organization>> FederationDirectory::list_organizations_for(std::string_view) const {
  return std::unexpected(unavailable("list_organizations_for"));
}
Result<std::vector<OrgMembership>> FederationDirectory::list_org_memberships_for(std::string_view) const {
  return std::unexpected(unavailable("list_org_memberships_for"));
}
Result<std::vector<PartnerRecord>> FederationDirectory::list_partner_records_for(std::string_view) const {
  return std::unexpected(unavailable("list_partner_records_for"));
}
Result<std::vector<Organization>> FederationDirectory::list_organizations_since(std::optional<dadur_base::rfc3339::Instant>,
                                                                                std::uint32_t) const {
  return std::unexpected(unavailable("list_organizations_since"));
}
Result<std::vector<OrgMembership>> FederationDirectory::list_org_memberships_since(
    std::optional<dadur_base::rfc3339::Instant>, std::uint32_t) const {
  return std::unexpected(unavailable("list_org_memberships_since"));
}
Result<std::vector<PartnerRecord>> FederationDirectory::list_partner_records_since(
    std::optional<dadur_base::rfc3339::Instant>, std::uint32_t) const {
  return std::unexpected(unavailable("list_partner_records_since"));
}
Result<std::vector<SignedPartnerRecord>> FederationDirectory::list_signed_partner_records_since(
    std::optional<dadur_base::rfc3339::Instant>, std::uint32_t) const {
  return std::unexpected(unavailable("list_signed_partner_records_since"));
}
Result<std::optional<KeyRecord>> FederationDirectory::lookup_current_federation_key(std::string_view) const {
  return std::unexpected(unavailable("lookup_current_federation_key"));
}

Result<std::optional<std::string>> FederationDirectory::live_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  auto occurrence = lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return std::unexpected(std::move(occurrence.error()));
  if (!*occurrence) return std::optional<std::string>{};
  auto revocations = list_identity_occurrence_revocations_for((*occurrence)->identity_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const auto now = dadur_base::rfc3339::Instant::now();
  for (const auto& r : *revocations) {
    if (r.occurrence_key_id == occurrence_key_id && r.effective_at <= now) return std::optional<std::string>{};
  }
  return std::optional((*occurrence)->identity_key_id);
}

Result<std::vector<Attestation>> FederationDirectory::delegations_to(std::string_view key_id) const {
  auto listed = list_attestations_for(key_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::unordered_set<std::string> seen;
  std::vector<Attestation> out;
  for (auto& a : *listed) {
    if (a.attestation_type != "delegates_to" || !seen.insert(a.attestation_id).second) continue;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<Attestation>> FederationDirectory::lookup_trusted_publisher_chain(std::string_view content_hash) const {
  std::vector<Attestation> out;
  const bool hex = content_hash.size() == 64 && std::all_of(content_hash.begin(), content_hash.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) return out;
  auto publishers = list_keys_by_identity_type("trusted_publisher");
  if (!publishers) return std::unexpected(std::move(publishers.error()));
  for (const auto& publisher : *publishers) {
    auto issued = list_attestations_by(publisher.key_id);
    if (!issued) return std::unexpected(std::move(issued.error()));
    for (auto& a : *issued) {
      if (a.attestation_type != "scores") continue;
      const auto* dimension = a.attestation_envelope.find("dimension");
      const auto text = dimension ? dimension->as_string() : std::nullopt;
      if (!text || !text->starts_with("content_rating:")) continue;
      const auto* refs = a.attestation_envelope.find("evidence_refs");
      const auto* list = refs ? refs->as_array() : nullptr;
      if (list == nullptr || std::none_of(list->begin(), list->end(), [&](const dadur_base::json::Value& v) {
            return v.as_string() == std::optional(content_hash);
          })) {
        continue;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

Result<std::optional<Community>> FederationDirectory::lookup_community(std::string_view) const {
  return std::unexpected(unavailable("lookup_community"));
}
Result<void> FederationDirectory::put_attestation(Attestation) const {
  return std::unexpected(unavailable("put_attestation"));
}
Result<std::optional<Attestation>> FederationDirectory::get_attestation(std::string_view) const {
  return std::unexpected(unavailable("get_attestation"));
}
Result<std::vector<Attestation>> FederationDirectory::list_attestations_by(std::string_view) const {
  return std::unexpected(unavailable("list_attestations_by"));
}
Result<std::vector<Attestation>> FederationDirectory::list_attestations_for(std::string_view) const {
  return std::unexpected(unavailable("list_attestations_for"));
}
Result<std::vector<Attestation>> FederationDirectory::attestations_binding_content(std::string_view) const {
  return std::unexpected(unavailable("attestations_binding_content"));
}
Result<std::vector<Attestation>> FederationDirectory::list_consent_revocations(
    std::optional<dadur_base::rfc3339::Instant>) const {
  return std::unexpected(unavailable("list_consent_revocations"));
}
Result<bool> FederationDirectory::promote_attestation(std::string_view, std::string, std::optional<std::string>,
                                                      std::string, std::string, dadur_base::rfc3339::Instant,
                                                      std::optional<dadur_base::json::Value>) const {
  return std::unexpected(unavailable("promote_attestation"));
}
Result<void> FederationDirectory::attach_attestation_pqc_signature(std::string_view, std::string_view) const {
  return std::unexpected(unavailable("attach_attestation_pqc_signature"));
}
Result<std::vector<HybridPendingRow>> FederationDirectory::list_hybrid_pending_attestations(
    std::int64_t, std::optional<std::string_view>) const {
  return std::unexpected(unavailable("list_hybrid_pending_attestations"));
}
Result<void> FederationDirectory::put_revocation(Revocation) const {
  return std::unexpected(unavailable("put_revocation"));
}
Result<std::vector<Revocation>> FederationDirectory::revocations_for(std::string_view) const {
  return std::unexpected(unavailable("revocations_for"));
}
Result<std::optional<Revocation>> FederationDirectory::get_revocation(std::string_view) const {
  return std::unexpected(unavailable("get_revocation"));
}
Result<void> FederationDirectory::attach_revocation_pqc_signature(std::string_view, std::string_view) const {
  return std::unexpected(unavailable("attach_revocation_pqc_signature"));
}
Result<std::vector<HybridPendingRow>> FederationDirectory::list_hybrid_pending_revocations(
    std::int64_t, std::optional<std::string_view>) const {
  return std::unexpected(unavailable("list_hybrid_pending_revocations"));
}

Result<std::string> FederationDirectory::attestation_upsert_local(LocalAttestationInput) const {
  return std::unexpected(backend("attestation_upsert_local: not available on this directory"));
}

Result<std::string> FederationDirectory::attestation_insert_local(LocalAttestationInput) const {
  return std::unexpected(backend("attestation_insert_local: not available on this directory"));
}

std::expected<std::vector<std::string>, BatchError> FederationDirectory::attestation_upsert_local_many(
    std::vector<LocalAttestationInput> inputs) const {
  return write_each(std::move(inputs), [this](LocalAttestationInput in) { return attestation_upsert_local(std::move(in)); });
}

std::expected<std::vector<std::string>, BatchError> FederationDirectory::attestation_insert_local_many(
    std::vector<LocalAttestationInput> inputs) const {
  return write_each(std::move(inputs), [this](LocalAttestationInput in) { return attestation_insert_local(std::move(in)); });
}

}  // namespace dadur_persist::federation
