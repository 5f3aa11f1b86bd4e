// Operational admission checks, asked by the federation directory before it admits an
// operational record: whether an actor holds a role in an organisation through a chain of signed
// grants that ends at a trusted root key, whether the set-like arrays of a record are written
// sorted (so every co-signer computes the same RFC 8785 bytes), and whether a partner record is
// signed by enough of its stewards. Pure functions over data the caller has loaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/value.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "dadur-verify-core/src/threshold.hpp"

namespace dadur_verify_core::operational_admit {

// A stored grant: the body is signed by its issuer (Ed25519 over the body's RFC 8785 bytes, and
// ML-DSA-65 in the bound form). A body that is not an object with the string members "role",
// "status", "user_id", "org_id" and "attesting_key_id", or names another role, is ignored.
struct MembershipGrant {
  std::string signature_ed25519_base64;
  std::optional<std::string> signature_ml_dsa_65_base64;
  dadur_base::json::Value body;
};

// "org_admin" satisfies a request for any role.
enum class GrantRole : std::uint8_t { OrgAdmin, KeyManager, Operator, Viewer };

std::optional<GrantRole> grant_role_from_str(std::string_view text);

struct ParsedGrant {
  std::string user_id;
  std::string org_id;
  std::string attesting_key_id;
  bool active = false;  // status "active"
  GrantRole role = GrantRole::Viewer;
  const MembershipGrant* grant = nullptr;
};

enum class AuthorizationReason : std::uint8_t { Authorized, NoQualifyingGrant, ChainNotAnchored };

// "Authorized", "NoQualifyingGrant", "ChainNotAnchored".
std::string_view to_string(AuthorizationReason reason);

struct RoleAuthority {
  bool authorized = false;
  AuthorizationReason reason = AuthorizationReason::NoQualifyingGrant;
  std::optional<std::string> granted_by;  // the attesting key of the qualifying grant
};

std::optional<ParsedGrant> parse_grant(const MembershipGrant& grant);

// Tries each active grant of `actor` in `org` for `role` (or org_admin), in order; authorized by
// the first whose chain is anchored. Never fails.
RoleAuthority resolve_role_authority(std::string_view actor, std::string_view org, GrantRole role,
                                     std::span<const MembershipGrant> grants,
                                     std::span<const threshold::ThresholdMember> members,
                                     std::span<const std::string> roots);

// The grant's issuer must be a trusted member whose complete hybrid signature over the body
// verifies; then either the issuer is a root, or one of the issuer's own active org_admin grants
// in `org` is anchored. `visited` (shared across one candidate's search) ends cycles.
bool grant_is_anchored(const ParsedGrant& grant, std::string_view org, std::span<const ParsedGrant> all,
                       std::span<const threshold::ThresholdMember> members, std::span<const std::string> roots,
                       std::vector<std::string>& visited);

// For each named member of an object that is an array of strings only: adjacent elements must not
// decrease (byte order). IntegrityError "set-semantics array `{}` is not lexicographically sorted
// (§0.9.2.1 rule 1) — multi-signer JCS bytes would diverge" otherwise; other shapes are skipped.
std::expected<void, VerifyError> check_set_semantics_sorted(const dadur_base::json::Value& value,
                                                            std::span<const std::string_view> names);

// The members the partner-record admission checks with check_set_semantics_sorted.
inline constexpr std::string_view PARTNER_SET_MEMBERS[] = {"allowed_identity_templates", "capabilities_denied",
                                                          "capabilities_granted", "geographic_restrictions"};

// The founders' quorum of the stewards over the record's RFC 8785 bytes; IntegrityError
// "partner_record steward quorum not met: {}" around the count's error.
std::expected<std::size_t, VerifyError> verify_partner_record_quorum(const dadur_base::json::Value& record,
                                                                     std::span<const threshold::ThresholdMember> stewards,
                                                                     std::span<const threshold::ThresholdSignature> signatures,
                                                                     std::size_t threshold);

}  // namespace dadur_verify_core::operational_admit
