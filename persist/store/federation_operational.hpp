// The organisation, organisation-membership and partner-record rows of the federation directory,
// written once for both back ends: the directory objects of persist/store/sqlite and
// persist/store/postgres forward these operations here. Every operation blocks; see
// persist/store/dialect_rows.hpp for how each database step holds its connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/directory.hpp"
#include "persist/store/dialect_rows.hpp"

namespace dadur_persist::store::operational_rows {

using dialect_rows::BackendRef;
using federation::Organization;
using federation::OrgMembership;
using federation::PartnerRecord;
using federation::Result;
using federation::SignedPartnerRecord;
using federation::ThresholdMember;
using Instant = dadur_base::rfc3339::Instant;

Result<void> put_organization(BackendRef backend, const federation::FederationDirectory& directory,
                              Organization record, std::vector<ThresholdMember> key_directory,
                              std::vector<std::string> root_stewards);
Result<void> put_org_membership(BackendRef backend, const federation::FederationDirectory& directory,
                                OrgMembership record, std::vector<ThresholdMember> key_directory,
                                std::vector<std::string> root_stewards);
Result<void> put_partner_record(BackendRef backend, SignedPartnerRecord record,
                                std::vector<ThresholdMember> steward_roster);

Result<std::vector<Organization>> list_organizations_for(BackendRef backend, std::string_view org_id);
Result<std::vector<OrgMembership>> list_org_memberships_for(BackendRef backend, std::string_view org_id);
Result<std::vector<PartnerRecord>> list_partner_records_for(BackendRef backend, std::string_view license_id);
Result<std::vector<Organization>> list_organizations_since(BackendRef backend, std::optional<Instant> since,
                                                           std::uint32_t limit);
Result<std::vector<OrgMembership>> list_org_memberships_since(BackendRef backend, std::optional<Instant> since,
                                                              std::uint32_t limit);
Result<std::vector<PartnerRecord>> list_partner_records_since(BackendRef backend, std::optional<Instant> since,
                                                              std::uint32_t limit);
Result<std::vector<SignedPartnerRecord>> list_signed_partner_records_since(BackendRef backend,
                                                                          std::optional<Instant> since,
                                                                          std::uint32_t limit);

}  // namespace dadur_persist::store::operational_rows
