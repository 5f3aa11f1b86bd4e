// The federation directory's families and communities, their versions and their membership
// revocations, written once for both back ends: the directory objects of persist/store/sqlite
// and persist/store/postgres forward these operations here (persist/store/shared_directory.hpp).
// Every operation blocks; see persist/store/dialect_rows.hpp for how each database step holds its
// connection.
//
// Messages are the same on both back ends. SQLite keeps rosters, policies and witness sets as
// compact JSON text and times as RFC 3339 text with "+00:00"; PostgreSQL keeps JSONB and
// TIMESTAMPTZ (microseconds). A stored value that does not read is a decode error, never a
// default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/store/dialect_rows.hpp"

namespace dadur_persist::store::group_rows {

using dialect_rows::BackendRef;
using federation::Cohort;
using federation::Community;
using federation::CommunityMember;
using federation::CommunityMembershipRevocation;
using federation::Family;
using federation::FamilyMember;
using federation::FamilyMembershipRevocation;
using federation::FederationDirectory;
using federation::GroupVersion;
using federation::Result;

Result<void> put_family(BackendRef backend, Family family);
Result<std::optional<Family>> lookup_family(BackendRef backend, std::string_view family_key_id);
Result<bool> add_family_member(BackendRef backend, std::string_view family_key_id, FamilyMember member);
Result<std::vector<Family>> list_families_for_member(BackendRef backend, std::string_view member);

Result<void> put_community(BackendRef backend, const FederationDirectory& directory, Community community);
Result<std::optional<Community>> lookup_community(BackendRef backend, std::string_view community_key_id);
Result<bool> add_community_member(BackendRef backend, const FederationDirectory& directory,
                                  std::string_view community_key_id, CommunityMember member);
Result<std::vector<Community>> list_communities_for_member(BackendRef backend, std::string_view member);
Result<std::vector<Community>> communities_containing(BackendRef backend, std::string_view cell_id);

Result<std::uint32_t> supersede_group_row(BackendRef backend, const FederationDirectory& directory, Cohort cohort,
                                          dadur_base::json::Value new_row,
                                          std::optional<dadur_base::json::Value> authorization,
                                          std::optional<std::string> expected_prior_hash);
Result<std::vector<GroupVersion>> list_group_versions(BackendRef backend, Cohort cohort, std::string_view group_key_id);

Result<void> put_family_membership_revocation(BackendRef backend, FamilyMembershipRevocation revocation);
Result<void> put_community_membership_revocation(BackendRef backend, CommunityMembershipRevocation revocation);
Result<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(BackendRef backend,
                                                                                        std::string_view family_key_id);
Result<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(
    BackendRef backend, std::string_view community_key_id);

// The key ids of the families (communities) whose rosters hold the identity and from which no
// removal of it is in force now, ascending: the member listing, then each group's removals,
// judged by the active-membership rule of list_families_for_member_active, read for ingest's
// writer admission. On SQLite the read runs on the read connection, so it does not
// queue behind batch writes. Failure: the listing's directory error.
Result<std::vector<std::string>> active_family_key_ids(BackendRef backend, std::string_view identity_key_id);
Result<std::vector<std::string>> active_community_key_ids(BackendRef backend, std::string_view identity_key_id);

}  // namespace dadur_persist::store::group_rows
