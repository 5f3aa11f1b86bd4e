// A community's active roster: its stored members less those with a membership revocation in
// effect (effective_at at or before now); a revocation dated ahead does not remove its member yet.
#pragma once

#include <vector>

#include "persist/federation/directory.hpp"

namespace dadur_persist::federation::admission {

Result<std::vector<CommunityMember>> active_community_roster(const FederationDirectory& directory,
                                                             const Community& community);

}  // namespace dadur_persist::federation::admission
