// Readers of the federation directory's organisation record and of the wrapper in which one
// arrives for admission, with the shared reader rules: members in any order, unknown members
// skipped, a member given twice refused, the first missing required member named, null optional
// members absent; or the positional array of the members in declaration order.
//
// The reader judges no content: org_type and status take any text, and the signature members are
// kept as given, neither decoded nor verified. Date-times are RFC 3339 texts with an offset, held
// as the UTC instant.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"

namespace dadur_verify_core::organization_record {

struct Organization {
  std::string attestation_id;
  std::string org_id;
  std::string name;
  std::string org_type;
  std::optional<std::string> parent_org_id;
  std::optional<std::string> partner_id;
  std::string status;
  dadur_base::rfc3339::Instant asserted_at;
  std::optional<dadur_base::rfc3339::Instant> valid_until;
  std::string attesting_key_id;
  dadur_base::json::Value signed_envelope;  // any value; null is a present value
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<dadur_base::rfc3339::Instant> withdrawn_at;
  std::string persist_row_hash;  // empty when left out

  bool operator==(const Organization&) const = default;
};

// {"organization": …} or a one-element array.
struct SignedOrganization {
  Organization organization;

  bool operator==(const SignedOrganization&) const = default;
};

std::expected<Organization, dadur_base::json::Error> organization_from_text(std::string_view text);
std::expected<SignedOrganization, dadur_base::json::Error> signed_organization_from_text(std::string_view text);

}  // namespace dadur_verify_core::organization_record

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::organization_record::Organization)
DADUR_JSON_DECLARE_CODEC(dadur_verify_core::organization_record::SignedOrganization)
