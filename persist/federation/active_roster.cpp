#include "persist/federation/active_roster.hpp"

#include <unordered_set>

namespace dadur_persist::federation::admission {

Result<std::vector<CommunityMember>> active_community_roster(const FederationDirectory& directory,
                                                             const Community& community) {
  auto revocations = directory.list_community_membership_revocations_for(community.community_key_id);
  if (!revocations) return std::unexpected(std::move(revocations.error()));
  const auto now = dadur_base::rfc3339::Instant::now();
  std::unordered_set<std::string> removed;
  for (const auto& r : *revocations) {
    if (r.effective_at <= now) removed.insert(r.removed_identity_key_id);
  }
  std::vector<CommunityMember> active;
  for (const auto& m : community.members) {
    if (!removed.contains(m.key_id)) active.push_back(m);
  }
  return active;
}

}  // namespace dadur_persist::federation::admission
