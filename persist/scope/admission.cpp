#include "persist/scope/admission.hpp"

#include "persist/federation/directory.hpp"

namespace dadur_persist::scope {

std::string AdmissionError::to_string() const { return "admission resolution failed: " + error_.to_string(); }

std::expected<CallerAdmission, AdmissionError> build_caller_admission(const federation::FederationDirectory& directory,
                                                                      std::string_view occurrence_key_id,
                                                                      const dadur_base::rfc3339::Instant& now) {
  auto occurrence = directory.lookup_identity_for_occurrence(occurrence_key_id);
  if (!occurrence) return std::unexpected(AdmissionError(std::move(occurrence.error())));
  std::string identity(occurrence_key_id);
  if (*occurrence) {
    auto revocations = directory.list_identity_occurrence_revocations_for((*occurrence)->identity_key_id);
    if (!revocations) return std::unexpected(AdmissionError(std::move(revocations.error())));
    if (!federation::cohort::member_revoked(*revocations, occurrence_key_id, now)) {
      identity = (*occurrence)->identity_key_id;
    }
  }
  auto families = directory.list_families_for_member_active(identity);
  if (!families) return std::unexpected(AdmissionError(std::move(families.error())));
  auto communities = directory.list_communities_for_member_active(identity);
  if (!communities) return std::unexpected(AdmissionError(std::move(communities.error())));
  std::vector<std::string> family_ids, community_ids;
  family_ids.reserve(families->size());
  community_ids.reserve(communities->size());
  for (auto& f : *families) family_ids.push_back(std::move(f.family_key_id));
  for (auto& c : *communities) community_ids.push_back(std::move(c.community_key_id));
  return CallerAdmission::from_resolved(std::string(occurrence_key_id), std::move(identity), std::move(family_ids),
                                        std::move(community_ids));
}

std::expected<CallerAdmission, AdmissionError> build_caller_admission(const federation::FederationDirectory& directory,
                                                                      std::string_view occurrence_key_id) {
  return build_caller_admission(directory, occurrence_key_id, dadur_base::rfc3339::Instant::now());
}

}  // namespace dadur_persist::scope
