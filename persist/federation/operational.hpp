// The write checks of the directory's operational records (organisations, organisation
// memberships and partner records): the clock-skew bound, the billing-identifier walk, the
// signer's complete hybrid signature, the binding of a record's projection to its signed
// envelope, role authority over the organisation's stored memberships, and the set order and
// steward quorum of a partner record. Pure functions over data the caller has loaded.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "dadur-verify-core/src/operational_admit.hpp"
#include "dadur-verify-core/src/organization_record.hpp"
#include "dadur-verify-core/src/threshold.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/types.hpp"

namespace dadur_persist::federation::operational {

template <class T>
using Result = std::expected<T, Error>;
using Organization = dadur_verify_core::organization_record::Organization;
using ThresholdMember = dadur_verify_core::threshold::ThresholdMember;
using ThresholdSignature = dadur_verify_core::threshold::ThresholdSignature;

// asserted_at at most 300 s after now (equality passes); no lower bound. ClockSkewViolation.
Result<void> check_skew_bound(const dadur_base::rfc3339::Instant& asserted_at, const dadur_base::rfc3339::Instant& now);

// Depth first over the value: every object key, then its value; array elements in order. The
// first key or string that begins with a payment-processor prefix and has at least one more
// character is PaymentProcessorIdentifier carrying the prefix.
Result<void> reject_payment_processor_identifiers(const dadur_base::json::Value& value);

// The signer's complete hybrid signature (Ed25519 over the envelope's RFC 8785 bytes and
// ML-DSA-65 over those bytes followed by the Ed25519 signature) under its key_directory entry.
// SignatureInvalid when the signer is not listed, a half is missing or a half does not verify.
Result<void> verify_signer(const dadur_base::json::Value& envelope, std::string_view signer,
                           std::string_view ed25519_signature_base64,
                           const std::optional<std::string>& mldsa65_signature_base64,
                           std::span<const ThresholdMember> key_directory);

// The projection a record stores must be the one its envelope signs: each projection field the
// envelope carries under its own name must equal the record's (instants as instants, numbers as
// unsigned integers, a JSON null as an absent field), and the envelope must carry the named
// fields. InvalidArgument otherwise.
Result<void> check_organization_projection(const Organization& record);
Result<void> check_membership_projection(const types::OrgMembership& record);
Result<void> check_partner_projection(const types::PartnerRecord& record);

dadur_verify_core::operational_admit::MembershipGrant membership_grant_of(const types::OrgMembership& membership);

// Succeeds for a root steward; otherwise the memberships must hold an anchored, active
// "org_admin" grant of `actor` in `org_id` (OperationalAuthority "actor {} lacks OrgAdmin in org
// {} (reason: {})").
Result<void> check_role_authority(std::string_view actor, std::string_view org_id,
                                  std::span<const types::OrgMembership> memberships,
                                  std::span<const ThresholdMember> key_directory,
                                  std::span<const std::string> root_stewards);

// The envelope's set-semantics arrays in byte order (SetSemanticsUnsorted), then the stewards'
// quorum of complete hybrid signatures over its RFC 8785 bytes (OperationalAuthority
// "partner_record quorum: {}"). A signature set that does not read is OperationalAuthority too.
Result<void> check_partner_set_and_quorum(const types::SignedPartnerRecord& record,
                                          std::span<const ThresholdMember> steward_roster);

}  // namespace dadur_persist::federation::operational
