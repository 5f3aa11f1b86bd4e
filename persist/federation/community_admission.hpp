// The checks a community roster passes before the directory writes it (a new community, an
// added member, a superseding version): members of a geographic community need an in-force
// location proof inside its constraint cell, and node and agent members must be owner-bound
// unless the community is an authorized infrastructure community. The checks read only through
// the directory interface and write nothing.
#pragma once

#include <expected>

#include "persist/federation/directory.hpp"

namespace dadur_persist::federation::community_admission {

// Every member (roster order) holds a proof that is not withdrawn, whose valid_until is absent
// or later than now, and whose cell lies within the community's constraint cell. No constraint
// cell: passes without reading. Failure: InvalidArgument naming the first member without one.
Result<void> check_geographic_community_admission(const FederationDirectory& directory, const Community& community);

// A community whose policy's "cohort_subkind" is "infrastructure" and whose own key is
// registered with the identity type "substrate_persist".
Result<bool> is_authorized_infrastructure_community(const FederationDirectory& directory, const Community& community);

// Unless the community is authorized infrastructure: every member whose registered key is a
// node (or else agent) key is owner-bound. Failure: UnownedCommunityMember for the first that is
// not; an unregistered member or one of another type is admitted.
Result<void> check_community_membership_owner_binding(const FederationDirectory& directory,
                                                      const Community& community);

// Both checks in order (geographic first), stopping at the first failure.
Result<void> check_community_admission(const FederationDirectory& directory, const Community& community);

}  // namespace dadur_persist::federation::community_admission
