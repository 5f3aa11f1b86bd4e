#include "persist/federation/community_admission.hpp"

#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/federation/location.hpp"

namespace dadur_persist::federation::community_admission {

namespace {

bool in_force(const types::LocationProof& proof, const dadur_base::rfc3339::Instant& now) {
  return !proof.withdrawn_at && (!proof.valid_until || *proof.valid_until > now);
}

bool has_identity_type(const types::KeyRecord& key, std::string_view token) {
  return admission::identity_type_set(key.identity_type).contains(std::string(token));
}

}  // namespace

Result<void> check_geographic_community_admission(const FederationDirectory& directory, const Community& community) {
  const auto cell = location::geographic_constraint_cell(community.policy_blob);
  if (!cell) return {};
  const auto now = dadur_base::rfc3339::Instant::now();
  for (const auto& member : community.members) {
    const auto proofs = DADUR_TRY(directory.list_location_proofs_for(member.key_id));
    bool qualifies = false;
    for (const auto& proof : proofs) {
      if (in_force(proof, now) && location::h3_cell_contained(proof.cell_id, *cell)) {
        qualifies = true;
        break;
      }
    }
    if (!qualifies) {
      return std::unexpected(invalid_argument(fmt::format(
          "geographic community member {} has no in-force location_proof contained in the constraint cell {} (VUV "
          "§8.1.13.2)",
          member.key_id, *cell)));
    }
  }
  return {};
}

Result<bool> is_authorized_infrastructure_community(const FederationDirectory& directory, const Community& community) {
  if (!community.policy_blob || !community.policy_blob->is_object()) return false;
  const auto* subkind = community.policy_blob->find("cohort_subkind");
  if (subkind == nullptr || subkind->as_string() != std::optional<std::string_view>("infrastructure")) return false;
  const auto key = DADUR_TRY(directory.lookup_public_key(community.community_key_id));
  if (!key) return false;
  return has_identity_type(*key, "substrate_persist");
}

Result<void> check_community_membership_owner_binding(const FederationDirectory& directory,
                                                      const Community& community) {
  if (DADUR_TRY(is_authorized_infrastructure_community(directory, community))) return {};
  const admission::DirectoryGraph graph(directory);
  for (const auto& member : community.members) {
    const auto key = DADUR_TRY(directory.lookup_public_key(member.key_id));
    if (!key) continue;
    std::string_view kind;
    if (has_identity_type(*key, "node")) {
      kind = "node";
    } else if (has_identity_type(*key, "agent")) {
      kind = "agent";
    } else {
      continue;
    }
    if (!DADUR_TRY(admission::is_owner_bound(graph, member.key_id))) {
      return std::unexpected(Error(Error::UnownedCommunityMember{community.community_key_id, member.key_id, kind}));
    }
  }
  return {};
}

Result<void> check_community_admission(const FederationDirectory& directory, const Community& community) {
  DADUR_TRY_VOID(check_geographic_community_admission(directory, community));
  return check_community_membership_owner_binding(directory, community);
}

}  // namespace dadur_persist::federation::community_admission
