// The operations of SharedRowsDirectory: one body for both back ends, run on the back end the
// derived directory names.
#include "persist/store/shared_directory.hpp"

#include "persist/store/federation_attestations.hpp"
#include "persist/store/federation_operational.hpp"

namespace dadur_persist::store {

using federation::Attestation;
using federation::HybridPendingRow;
using federation::Revocation;
using Instant = dadur_base::rfc3339::Instant;

federation::Result<void> SharedRowsDirectory::put_attestation(Attestation record) const {
  return attestation_rows::put_attestation(rows_backend(), *this, std::move(record));
}
federation::Result<std::optional<Attestation>> SharedRowsDirectory::get_attestation(std::string_view attestation_id) const {
  return attestation_rows::get_attestation(rows_backend(), attestation_id);
}
federation::Result<std::vector<Attestation>> SharedRowsDirectory::list_attestations_by(std::string_view attesting_key_id) const {
  return attestation_rows::list_attestations_by(rows_backend(), attesting_key_id);
}
federation::Result<std::vector<Attestation>> SharedRowsDirectory::list_attestations_for(std::string_view attested_key_id) const {
  return attestation_rows::list_attestations_for(rows_backend(), attested_key_id);
}
federation::Result<std::vector<Attestation>> SharedRowsDirectory::attestations_binding_content(std::string_view content_hash) const {
  return attestation_rows::attestations_binding_content(rows_backend(), content_hash);
}
federation::Result<std::vector<Attestation>> SharedRowsDirectory::list_consent_revocations(std::optional<Instant> since) const {
  return attestation_rows::list_consent_revocations(rows_backend(), since);
}
federation::Result<std::string> SharedRowsDirectory::attestation_upsert_local(federation::LocalAttestationInput input) const {
  return attestation_rows::write_local_attestation(rows_backend(), std::move(input), true);
}
federation::Result<std::string> SharedRowsDirectory::attestation_insert_local(federation::LocalAttestationInput input) const {
  return attestation_rows::write_local_attestation(rows_backend(), std::move(input), false);
}
federation::Result<bool> SharedRowsDirectory::promote_attestation(std::string_view attestation_id, std::string scrub_signature_classical,
                                         std::optional<std::string> scrub_signature_pqc,
                                         std::string original_content_hash, std::string scrub_key_id,
                                         Instant scrub_timestamp, std::optional<dadur_base::json::Value> envelope) const {
  return attestation_rows::promote_attestation(rows_backend(), attestation_id, std::move(scrub_signature_classical),
                                               std::move(scrub_signature_pqc), std::move(original_content_hash),
                                               std::move(scrub_key_id), scrub_timestamp, std::move(envelope));
}
federation::Result<void> SharedRowsDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                      std::string_view scrub_signature_pqc) const {
  return attestation_rows::attach_attestation_pqc_signature(rows_backend(), attestation_id, scrub_signature_pqc);
}
federation::Result<std::vector<HybridPendingRow>> SharedRowsDirectory::list_hybrid_pending_attestations(
    std::int64_t limit, std::optional<std::string_view> signer_key_id) const {
  return attestation_rows::list_hybrid_pending_attestations(rows_backend(), limit, signer_key_id);
}
federation::Result<void> SharedRowsDirectory::put_revocation(Revocation revocation) const {
  return attestation_rows::put_revocation(rows_backend(), *this, std::move(revocation));
}
federation::Result<std::vector<Revocation>> SharedRowsDirectory::revocations_for(std::string_view revoked_key_id) const {
  return attestation_rows::revocations_for(rows_backend(), revoked_key_id);
}
federation::Result<std::optional<Revocation>> SharedRowsDirectory::get_revocation(std::string_view revocation_id) const {
  return attestation_rows::get_revocation(rows_backend(), revocation_id);
}
federation::Result<void> SharedRowsDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                     std::string_view scrub_signature_pqc) const {
  return attestation_rows::attach_revocation_pqc_signature(rows_backend(), revocation_id, scrub_signature_pqc);
}
federation::Result<std::vector<HybridPendingRow>> SharedRowsDirectory::list_hybrid_pending_revocations(
    std::int64_t limit, std::optional<std::string_view> signer_key_id) const {
  return attestation_rows::list_hybrid_pending_revocations(rows_backend(), limit, signer_key_id);
}

namespace rows = operational_rows;

federation::Result<void> SharedRowsDirectory::put_organization(federation::Organization record,
                                      std::vector<federation::ThresholdMember> key_directory,
                                      std::vector<std::string> root_stewards) const {
  return rows::put_organization(rows_backend(), *this, std::move(record), std::move(key_directory),
                                std::move(root_stewards));
}
federation::Result<void> SharedRowsDirectory::put_org_membership(federation::OrgMembership record,
                                        std::vector<federation::ThresholdMember> key_directory,
                                        std::vector<std::string> root_stewards) const {
  return rows::put_org_membership(rows_backend(), *this, std::move(record), std::move(key_directory),
                                  std::move(root_stewards));
}
federation::Result<void> SharedRowsDirectory::put_partner_record(federation::SignedPartnerRecord record,
                                        std::vector<federation::ThresholdMember> steward_roster) const {
  return rows::put_partner_record(rows_backend(), std::move(record), std::move(steward_roster));
}
federation::Result<std::vector<federation::Organization>> SharedRowsDirectory::list_organizations_for(std::string_view org_id) const {
  return rows::list_organizations_for(rows_backend(), org_id);
}
federation::Result<std::vector<federation::OrgMembership>> SharedRowsDirectory::list_org_memberships_for(std::string_view org_id) const {
  return rows::list_org_memberships_for(rows_backend(), org_id);
}
federation::Result<std::vector<federation::PartnerRecord>> SharedRowsDirectory::list_partner_records_for(std::string_view license_id) const {
  return rows::list_partner_records_for(rows_backend(), license_id);
}
federation::Result<std::vector<federation::Organization>> SharedRowsDirectory::list_organizations_since(std::optional<Instant> since,
                                                                               std::uint32_t limit) const {
  return rows::list_organizations_since(rows_backend(), since, limit);
}
federation::Result<std::vector<federation::OrgMembership>> SharedRowsDirectory::list_org_memberships_since(std::optional<Instant> since,
                                                                                  std::uint32_t limit) const {
  return rows::list_org_memberships_since(rows_backend(), since, limit);
}
federation::Result<std::vector<federation::PartnerRecord>> SharedRowsDirectory::list_partner_records_since(std::optional<Instant> since,
                                                                                  std::uint32_t limit) const {
  return rows::list_partner_records_since(rows_backend(), since, limit);
}
federation::Result<std::vector<federation::SignedPartnerRecord>> SharedRowsDirectory::list_signed_partner_records_since(
    std::optional<Instant> since, std::uint32_t limit) const {
  return rows::list_signed_partner_records_since(rows_backend(), since, limit);
}

}  // namespace dadur_persist::store
