// The SQLite directory's attestation and revocation operations: one body for both back ends
// (persist/store/federation_attestations.hpp) run on this back end, with this directory as the
// admission rules' view.
#include "persist/store/federation_attestations.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_persist::store::sqlite {

namespace {
attestation_rows::BackendRef ref_of(const SqliteBackend& backend) {
  attestation_rows::BackendRef ref;
  ref.sqlite = &backend;
  return ref;
}
}  // namespace

using federation::Attestation;
using federation::HybridPendingRow;
using federation::Result;
using federation::Revocation;
using Instant = dadur_base::rfc3339::Instant;

Result<void> SqliteFederationDirectory::put_attestation(Attestation record) const {
  return attestation_rows::put_attestation(ref_of(*backend_), *this, std::move(record));
}
Result<std::optional<Attestation>> SqliteFederationDirectory::get_attestation(std::string_view attestation_id) const {
  return attestation_rows::get_attestation(ref_of(*backend_), attestation_id);
}
Result<std::vector<Attestation>> SqliteFederationDirectory::list_attestations_by(std::string_view attesting_key_id) const {
  return attestation_rows::list_attestations_by(ref_of(*backend_), attesting_key_id);
}
Result<std::vector<Attestation>> SqliteFederationDirectory::list_attestations_for(std::string_view attested_key_id) const {
  return attestation_rows::list_attestations_for(ref_of(*backend_), attested_key_id);
}
Result<std::vector<Attestation>> SqliteFederationDirectory::attestations_binding_content(std::string_view content_hash) const {
  return attestation_rows::attestations_binding_content(ref_of(*backend_), content_hash);
}
Result<std::vector<Attestation>> SqliteFederationDirectory::list_consent_revocations(std::optional<Instant> since) const {
  return attestation_rows::list_consent_revocations(ref_of(*backend_), since);
}
Result<std::string> SqliteFederationDirectory::attestation_upsert_local(federation::LocalAttestationInput input) const {
  return attestation_rows::write_local_attestation(ref_of(*backend_), std::move(input), true);
}
Result<std::string> SqliteFederationDirectory::attestation_insert_local(federation::LocalAttestationInput input) const {
  return attestation_rows::write_local_attestation(ref_of(*backend_), std::move(input), false);
}
Result<bool> SqliteFederationDirectory::promote_attestation(std::string_view attestation_id, std::string scrub_signature_classical,
                                         std::optional<std::string> scrub_signature_pqc,
                                         std::string original_content_hash, std::string scrub_key_id,
                                         Instant scrub_timestamp) const {
  return attestation_rows::promote_attestation(ref_of(*backend_), attestation_id, std::move(scrub_signature_classical),
                                               std::move(scrub_signature_pqc), std::move(original_content_hash),
                                               std::move(scrub_key_id), scrub_timestamp);
}
Result<void> SqliteFederationDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                      std::string_view scrub_signature_pqc) const {
  return attestation_rows::attach_attestation_pqc_signature(ref_of(*backend_), attestation_id, scrub_signature_pqc);
}
Result<std::vector<HybridPendingRow>> SqliteFederationDirectory::list_hybrid_pending_attestations(
    std::int64_t limit, std::optional<std::string_view> signer_key_id) const {
  return attestation_rows::list_hybrid_pending_attestations(ref_of(*backend_), limit, signer_key_id);
}
Result<void> SqliteFederationDirectory::put_revocation(Revocation revocation) const {
  return attestation_rows::put_revocation(ref_of(*backend_), *this, std::move(revocation));
}
Result<std::vector<Revocation>> SqliteFederationDirectory::revocations_for(std::string_view revoked_key_id) const {
  return attestation_rows::revocations_for(ref_of(*backend_), revoked_key_id);
}
Result<std::optional<Revocation>> SqliteFederationDirectory::get_revocation(std::string_view revocation_id) const {
  return attestation_rows::get_revocation(ref_of(*backend_), revocation_id);
}
Result<void> SqliteFederationDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                     std::string_view scrub_signature_pqc) const {
  return attestation_rows::attach_revocation_pqc_signature(ref_of(*backend_), revocation_id, scrub_signature_pqc);
}
Result<std::vector<HybridPendingRow>> SqliteFederationDirectory::list_hybrid_pending_revocations(
    std::int64_t limit, std::optional<std::string_view> signer_key_id) const {
  return attestation_rows::list_hybrid_pending_revocations(ref_of(*backend_), limit, signer_key_id);
}

}  // namespace dadur_persist::store::sqlite
