#include "dadur-verify-core/src/organization_record.hpp"

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"

namespace dadur_verify_core::organization_record {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<Organization>) {
  using json::field;
  return json::record<Organization>(
      "Organization", field("attestation_id", &Organization::attestation_id), field("org_id", &Organization::org_id),
      field("name", &Organization::name), field("org_type", &Organization::org_type),
      field("parent_org_id", &Organization::parent_org_id), field("partner_id", &Organization::partner_id),
      field("status", &Organization::status), field("asserted_at", &Organization::asserted_at),
      field("valid_until", &Organization::valid_until), field("attesting_key_id", &Organization::attesting_key_id),
      field("signed_envelope", &Organization::signed_envelope),
      field("ed25519_signature_base64", &Organization::ed25519_signature_base64),
      field("mldsa65_signature_base64", &Organization::mldsa65_signature_base64),
      field("withdrawn_at", &Organization::withdrawn_at),
      field("persist_row_hash", &Organization::persist_row_hash).or_default());
}

inline auto json_record(json::Tag<SignedOrganization>) {
  return json::record<SignedOrganization>("SignedOrganization", json::field("organization", &SignedOrganization::organization));
}

}  // namespace dadur_verify_core::organization_record

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::organization_record::Organization)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::organization_record::SignedOrganization)

namespace dadur_verify_core::organization_record {

std::expected<Organization, json::Error> organization_from_text(std::string_view text) {
  return json::from_text<Organization>(text);
}

std::expected<SignedOrganization, json::Error> signed_organization_from_text(std::string_view text) {
  return json::from_text<SignedOrganization>(text);
}

}  // namespace dadur_verify_core::organization_record
