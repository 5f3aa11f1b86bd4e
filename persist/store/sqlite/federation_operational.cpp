// The SQLite directory's organisation, membership and partner-record operations: one body for
// both back ends (persist/store/federation_operational.hpp) run on this back end.
#include "persist/store/federation_operational.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_persist::store::sqlite {

namespace {
dialect_rows::BackendRef ref_of(const SqliteBackend& backend) {
  dialect_rows::BackendRef ref;
  ref.sqlite = &backend;
  return ref;
}
}  // namespace

using federation::Result;
using Instant = dadur_base::rfc3339::Instant;
namespace rows = operational_rows;

Result<void> SqliteFederationDirectory::put_organization(federation::Organization record,
                                      std::vector<federation::ThresholdMember> key_directory,
                                      std::vector<std::string> root_stewards) const {
  return rows::put_organization(ref_of(*backend_), *this, std::move(record), std::move(key_directory),
                                std::move(root_stewards));
}
Result<void> SqliteFederationDirectory::put_org_membership(federation::OrgMembership record,
                                        std::vector<federation::ThresholdMember> key_directory,
                                        std::vector<std::string> root_stewards) const {
  return rows::put_org_membership(ref_of(*backend_), *this, std::move(record), std::move(key_directory),
                                  std::move(root_stewards));
}
Result<void> SqliteFederationDirectory::put_partner_record(federation::SignedPartnerRecord record,
                                        std::vector<federation::ThresholdMember> steward_roster) const {
  return rows::put_partner_record(ref_of(*backend_), std::move(record), std::move(steward_roster));
}
Result<std::vector<federation::Organization>> SqliteFederationDirectory::list_organizations_for(std::string_view org_id) const {
  return rows::list_organizations_for(ref_of(*backend_), org_id);
}
Result<std::vector<federation::OrgMembership>> SqliteFederationDirectory::list_org_memberships_for(std::string_view org_id) const {
  return rows::list_org_memberships_for(ref_of(*backend_), org_id);
}
Result<std::vector<federation::PartnerRecord>> SqliteFederationDirectory::list_partner_records_for(std::string_view license_id) const {
  return rows::list_partner_records_for(ref_of(*backend_), license_id);
}
Result<std::vector<federation::Organization>> SqliteFederationDirectory::list_organizations_since(std::optional<Instant> since,
                                                                               std::uint32_t limit) const {
  return rows::list_organizations_since(ref_of(*backend_), since, limit);
}
Result<std::vector<federation::OrgMembership>> SqliteFederationDirectory::list_org_memberships_since(std::optional<Instant> since,
                                                                                  std::uint32_t limit) const {
  return rows::list_org_memberships_since(ref_of(*backend_), since, limit);
}
Result<std::vector<federation::PartnerRecord>> SqliteFederationDirectory::list_partner_records_since(std::optional<Instant> since,
                                                                                  std::uint32_t limit) const {
  return rows::list_partner_records_since(ref_of(*backend_), since, limit);
}
Result<std::vector<federation::SignedPartnerRecord>> SqliteFederationDirectory::list_signed_partner_records_since(
    std::optional<Instant> since, std::uint32_t limit) const {
  return rows::list_signed_partner_records_since(ref_of(*backend_), since, limit);
}

}  // namespace dadur_persist::store::sqlite
