#include "persist/federation/error.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/overloaded.hpp"

namespace dadur_persist::federation {

namespace {

using dadur_base::debug_quote;
namespace rfc3339 = dadur_base::rfc3339;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

std::string instant_text(const rfc3339::Instant& at) { return rfc3339::format(at); }

std::string witness_debug(const WitnessAdmitError& e) {
  using K = WitnessAdmitError::Kind;
  switch (e.kind()) {
    case K::HybridRequired: return "HybridRequired";
    case K::HybridVerify: return "HybridVerify(" + debug_quote(e.text()) + ")";
    case K::NamespaceInvalid: return "NamespaceInvalid";
    case K::RootMismatch: return "RootMismatch";
    case K::MalformedKey: return "MalformedKey(" + debug_quote(e.text()) + ")";
    case K::MalformedSignature: return "MalformedSignature(" + debug_quote(e.text()) + ")";
    case K::UnsupportedVersion:
      return fmt::format("UnsupportedVersion {{ got: {}, supported: {} }}", e.got(), e.supported());
    case K::MalformedRoot: return "MalformedRoot";
  }
  return "WitnessAdmitError";
}

// A variant laid out for the debug form: its name, and either one unnamed value or named fields,
// each already in its debug form.
struct Layout {
  std::string_view name;
  bool single = false;
  std::vector<std::pair<std::string_view, std::string>> fields;
};

Layout layout_of(const Error::Variant& v) {
  using E = Error;
  auto single = [](std::string_view name, std::string value) { return Layout{name, true, {{"", std::move(value)}}}; };
  auto q = [](const std::string& s) { return debug_quote(s); };
  return std::visit(
      dadur_base::Overloaded{
          [&](const E::InvalidArgument& e) { return single("InvalidArgument", q(e.text)); },
          [&](const E::SignatureInvalid& e) { return single("SignatureInvalid", q(e.text)); },
          [&](const E::RateLimited& e) {
            return Layout{"RateLimited", false, {{"retry_after_seconds", std::to_string(e.retry_after_seconds)}}};
          },
          [&](const E::Conflict& e) { return single("Conflict", q(e.text)); },
          [&](const E::RoririDimensionRequiresRoririHolder& e) {
            return Layout{"RoririDimensionRequiresRoririHolder", false,
                          {{"dimension", q(e.dimension)}, {"identity_type", q(e.identity_type)}}};
          },
          [&](const E::DimensionRejected& e) {
            return Layout{"DimensionRejected", false, {{"dimension", q(e.dimension)}, {"reason", debug_quote(e.reason)}}};
          },
          [&](const E::ReservedPrefixEmitterMismatch& e) {
            return Layout{"ReservedPrefixEmitterMismatch",
                          false,
                          {{"dimension", q(e.dimension)},
                           {"prefix", q(e.prefix)},
                           {"required", quoted_list(e.required)},
                           {"got_identity_type", q(e.got_identity_type)}}};
          },
          [&](const E::EnvelopeSchemaViolation& e) {
            return Layout{"EnvelopeSchemaViolation",
                          false,
                          {{"dimension", q(e.dimension)}, {"axis", q(e.axis)}, {"violations", quoted_list(e.violations)}}};
          },
          [&](const E::RoririHolderRequiresAttestationEvidence& e) {
            return Layout{"RoririHolderRequiresAttestationEvidence", false,
                          {{"key_id", q(e.key_id)}, {"detail", q(e.detail)}}};
          },
          [&](const E::HardwareTypeNotAccepted& e) {
            return Layout{"HardwareTypeNotAccepted", false, {{"got", q(e.got)}, {"accepted", quoted_list(e.accepted)}}};
          },
          [&](const E::AttestationEvidenceIncomplete& e) {
            return Layout{"AttestationEvidenceIncomplete", false,
                          {{"hardware_type", q(e.hardware_type)}, {"missing_fields", quoted_list(e.missing_fields)}}};
          },
          [&](const E::AttestationEvidenceStale& e) {
            return Layout{"AttestationEvidenceStale", false,
                          {{"captured_at", instant_text(e.captured_at)}, {"max_age_secs", std::to_string(e.max_age_secs)}}};
          },
          [&](const E::PeerNotFound& e) { return Layout{"PeerNotFound", false, {{"key_id", q(e.key_id)}}}; },
          [&](const E::HardRemoveWithActiveAttestations& e) {
            return Layout{"HardRemoveWithActiveAttestations", false,
                          {{"key_id", q(e.key_id)}, {"attestation_count", std::to_string(e.attestation_count)}}};
          },
          [&](const E::TrustBelowThreshold& e) {
            return Layout{"TrustBelowThreshold",
                          false,
                          {{"key_id", q(e.key_id)}, {"score", debug_f64(e.score)}, {"threshold", debug_f64(e.threshold)}}};
          },
          [&](const E::CohortScopeRejected& e) {
            return Layout{"CohortScopeRejected", false, {{"cohort_scope", q(e.cohort_scope)}}};
          },
          [&](const E::RegionRejected& e) {
            return Layout{"RegionRejected", false, {{"observed_region", q(e.observed_region)}}};
          },
          [&](const E::RevocationRollback& e) {
            return Layout{"RevocationRollback",
                          false,
                          {{"revoked_key_id", q(e.revoked_key_id)},
                           {"existing_signed_timestamp", instant_text(e.existing_signed_timestamp)},
                           {"submitted_signed_timestamp", instant_text(e.submitted_signed_timestamp)}}};
          },
          [&](const E::DeviceClassRejected& e) {
            return Layout{"DeviceClassRejected", false, {{"device_class", q(e.device_class)}}};
          },
          [&](const E::ConsensusProtocolMalformed& e) {
            return Layout{"ConsensusProtocolMalformed", false, {{"consensus_protocol", q(e.consensus_protocol)}}};
          },
          [&](const E::WriteScopeRefused& e) { return single("WriteScopeRefused", e.reason.debug_string()); },
          [&](const E::ClockSkewViolation& e) {
            return Layout{"ClockSkewViolation", false, {{"asserted_at", q(e.asserted_at)}, {"now", q(e.now)}}};
          },
          [&](const E::PaymentProcessorIdentifier& e) {
            return Layout{"PaymentProcessorIdentifier", false, {{"matched_prefix", debug_quote(e.matched_prefix)}}};
          },
          [&](const E::OperationalAuthority& e) { return single("OperationalAuthority", q(e.text)); },
          [&](const E::PartnerRecordRollback& e) {
            return Layout{"PartnerRecordRollback",
                          false,
                          {{"license_id", q(e.license_id)},
                           {"submitted", std::to_string(e.submitted)},
                           {"existing", std::to_string(e.existing)}}};
          },
          [&](const E::SetSemanticsUnsorted& e) { return single("SetSemanticsUnsorted", q(e.text)); },
          [&](const E::WithdrawsNotAdmitted& e) {
            return Layout{"WithdrawsNotAdmitted", false,
                          {{"issuer", q(e.issuer)}, {"target_attestation_id", q(e.target_attestation_id)}}};
          },
          [&](const E::DelegatedScopeUnauthorized& e) {
            return Layout{"DelegatedScopeUnauthorized",
                          false,
                          {{"signer", q(e.signer)}, {"on_behalf_of", q(e.on_behalf_of)}, {"scope", q(e.scope)}}};
          },
          [&](const E::NodeAgencyForbidden& e) {
            return Layout{"NodeAgencyForbidden", false,
                          {{"attested_key_id", q(e.attested_key_id)}, {"offending_scopes", quoted_list(e.offending_scopes)}}};
          },
          [&](const E::FederationTierUnverified& e) {
            return Layout{"FederationTierUnverified",
                          false,
                          {{"attestation_id", q(e.attestation_id)},
                           {"attesting_key_id", q(e.attesting_key_id)},
                           {"reason", q(e.reason)}}};
          },
          [&](const E::UnownedCommunityMember& e) {
            return Layout{"UnownedCommunityMember",
                          false,
                          {{"community_key_id", q(e.community_key_id)},
                           {"member_key_id", q(e.member_key_id)},
                           {"member_role", debug_quote(e.member_role)}}};
          },
          [&](const E::WitnessAdmit& e) { return single("WitnessAdmit", witness_debug(e.error)); },
          [&](const E::Backend& e) { return single("Backend", q(e.text)); },
      },
      v);
}

constexpr std::string_view KINDS[] = {
    "federation_invalid_argument",
    "federation_signature_invalid",
    "federation_rate_limited",
    "federation_conflict",
    "federation_roriri_dimension_requires_roriri_holder",
    "federation_dimension_rejected",
    "federation_reserved_prefix_emitter_mismatch",
    "federation_envelope_schema_violation",
    "federation_roriri_holder_requires_attestation_evidence",
    "federation_hardware_type_not_accepted",
    "federation_attestation_evidence_incomplete",
    "federation_attestation_evidence_stale",
    "federation_peer_not_found",
    "federation_hard_remove_with_active_attestations",
    "federation_trust_below_threshold",
    "federation_cohort_scope_rejected",
    "federation_region_rejected",
    "federation_revocation_rollback",
    "federation_device_class_rejected",
    "federation_consensus_protocol_malformed",
    "federation_write_scope_refused",
    "federation_clock_skew_violation",
    "federation_payment_processor_identifier",
    "federation_operational_authority",
    "federation_partner_record_rollback",
    "federation_set_semantics_unsorted",
    "federation_withdraws_not_admitted",
    "federation_delegated_scope_unauthorized",
    "federation_node_agency_forbidden",
    "federation_federation_tier_unverified",
    "federation_unowned_community_member",
    "",  // WitnessAdmit: the token of the error it carries
    "federation_backend",
};
static_assert(std::size(KINDS) == std::variant_size_v<Error::Variant>);

// Shortest round-trip digits of `value` in fixed or scientific layout.
std::string shortest(double value, std::chars_format format) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  if (ec != std::errc{}) return "NaN";
  return std::string(buf, end);
}

}  // namespace

std::string debug_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double mag = std::fabs(value);
  if (mag != 0 && (mag >= 1e16 || mag < 1e-4)) {
    // "1e+16" -> "1e16", "1.5e-05" -> "1.5e-5".
    std::string s = shortest(value, std::chars_format::scientific);
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  std::string s = shortest(value, std::chars_format::fixed);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string display_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return shortest(value, std::chars_format::fixed);
}

std::string_view Error::kind() const {
  if (const auto* w = std::get_if<WitnessAdmit>(&value_)) return w->error.kind_token();
  return KINDS[value_.index()];
}

std::string Error::to_string() const {
  using E = Error;
  return std::visit(
      dadur_base::Overloaded{
          [](const E::InvalidArgument& e) { return fmt::format("invalid argument: {}", e.text); },
          [](const E::SignatureInvalid& e) { return fmt::format("scrub-signature verification failed: {}", e.text); },
          [](const E::RateLimited& e) { return fmt::format("rate limited: retry after {}s", e.retry_after_seconds); },
          [](const E::Conflict& e) { return fmt::format("conflicts with existing row: {}", e.text); },
          [](const E::RoririDimensionRequiresRoririHolder& e) {
            return fmt::format(
                "roriri:* dimensions require identity_type=roriri_holder (got dimension={}, attesting identity_type={})",
                debug_quote(e.dimension), debug_quote(e.identity_type));
          },
          [](const E::DimensionRejected& e) {
            return fmt::format("dimension rejected by admission policy: {} (dimension={})", e.reason,
                               debug_quote(e.dimension));
          },
          [](const E::ReservedPrefixEmitterMismatch& e) {
            return fmt::format(
                "reserved-prefix emitter mismatch: dimension {} requires identity_type \u2208 {} but got identity_type={}",
                debug_quote(e.dimension), quoted_list(e.required), debug_quote(e.got_identity_type));
          },
          [](const E::EnvelopeSchemaViolation& e) {
            return fmt::format("envelope schema violation for dimension {} (axis={}): {} violation(s)",
                               debug_quote(e.dimension), debug_quote(e.axis), e.violations.size());
          },
          [](const E::RoririHolderRequiresAttestationEvidence& e) {
            return fmt::format("roriri_holder row requires non-null attestation_evidence (key_id={}): {}", e.key_id,
                               e.detail);
          },
          [](const E::HardwareTypeNotAccepted& e) {
            return fmt::format("roriri_holder hardware_type {} not accepted by policy (accepted={})", e.got,
                               quoted_list(e.accepted));
          },
          [](const E::AttestationEvidenceIncomplete& e) {
            return fmt::format("roriri_holder attestation_evidence incomplete (hardware_type={}, missing={})",
                               e.hardware_type, quoted_list(e.missing_fields));
          },
          [](const E::AttestationEvidenceStale& e) {
            return fmt::format("roriri_holder attestation_evidence stale (captured_at={}, max_age={}s)",
                               instant_text(e.captured_at), e.max_age_secs);
          },
          [](const E::PeerNotFound& e) { return fmt::format("peer record not found for key_id={}", e.key_id); },
          [](const E::HardRemoveWithActiveAttestations& e) {
            return fmt::format(
                "hard remove of peer with active attestations rejected \u2014 use soft remove or revoke the key first; "
                "key_id={}, attestation_count={}",
                e.key_id, e.attestation_count);
          },
          [](const E::TrustBelowThreshold& e) {
            return fmt::format("trust score {} for key_id={} is below threshold {}", display_f64(e.score), e.key_id,
                               display_f64(e.threshold));
          },
          [](const E::CohortScopeRejected& e) {
            return fmt::format(
                "cohort_scope {} is not in the closed set {{self, family, community, affiliations, species, biosphere, "
                "federation}}",
                debug_quote(e.cohort_scope));
          },
          [](const E::RegionRejected& e) {
            return fmt::format("observed_region {} is not in the closed set {{us, eu, apac}}",
                               debug_quote(e.observed_region));
          },
          [](const E::RevocationRollback& e) {
            return fmt::format("anti-rollback: revocation for {} signed_timestamp {} is not strictly later than existing {}",
                               debug_quote(e.revoked_key_id), instant_text(e.submitted_signed_timestamp),
                               instant_text(e.existing_signed_timestamp));
          },
          [](const E::DeviceClassRejected& e) {
            return fmt::format(
                "device_class {} is not in the closed set {{phone, laptop, server, embedded, agent, service}}",
                e.device_class);
          },
          [](const E::ConsensusProtocolMalformed& e) {
            return fmt::format(
                "consensus_protocol {} does not parse into a canonical shape (founder_only / unanimous / majority / "
                "quorum:m/n / weighted:rubric / custom:id)",
                debug_quote(e.consensus_protocol));
          },
          [](const E::WriteScopeRefused& e) {
            return fmt::format("write-path cohort_scope refused: {}", e.reason.to_string());
          },
          [](const E::ClockSkewViolation& e) {
            return fmt::format("clock-skew violation: asserted_at {} is more than 5 minutes past now {} (\u00a70.7)",
                               e.asserted_at, e.now);
          },
          [](const E::PaymentProcessorIdentifier& e) {
            return fmt::format(
                "operational envelope carries a payment-processor identifier (matched prefix {}); billing data MUST NOT "
                "federate",
                debug_quote(e.matched_prefix));
          },
          [](const E::OperationalAuthority& e) {
            return fmt::format("operational-data authority not established: {}", e.text);
          },
          [](const E::PartnerRecordRollback& e) {
            return fmt::format(
                "partner_record revision rollback for license_id {}: submitted revision {} does not exceed existing {}",
                debug_quote(e.license_id), e.submitted, e.existing);
          },
          [](const E::SetSemanticsUnsorted& e) {
            return fmt::format("partner_record set-semantics array not sorted: {}", e.text);
          },
          [](const E::WithdrawsNotAdmitted& e) {
            return fmt::format(
                "withdraws by issuer {} against target attestation {} is not admitted: the issuer satisfies none of "
                "the four \u00a73.2.3 admission rules (producer / subject / delegated-proxy authority)",
                e.issuer, e.target_attestation_id);
          },
          [](const E::DelegatedScopeUnauthorized& e) {
            return fmt::format(
                "moderation emission by signer {} over target {} is not admitted: signer is neither a {} duty-holder "
                "as-self nor reached by an owner-bound duty-holder via a live {}-scoped delegates_to chain (VUV "
                "\u00a711.10)",
                e.signer, e.on_behalf_of, e.scope, e.scope);
          },
          [](const E::NodeAgencyForbidden& e) {
            return fmt::format(
                "delegates_to to node-only key {} carries non-infra scope(s) {}: a node-role delegate may carry ONLY "
                "infra:* scopes (CC 4.4.3.4.3 / CC 1.13.5 \u2014 infrastructure must not have agency)",
                e.attested_key_id, quoted_list(e.offending_scopes));
          },
          [](const E::FederationTierUnverified& e) {
            return fmt::format(
                "federation-tier attestation {} (attesting_key_id={}) rejected at the bulk ingest gate: {} \u2014 a "
                "federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature verified against the "
                "attester's registered key (CC 5.3.2.4.3.1; classical-only / non-PQC producers are confined to "
                "local-tier)",
                e.attestation_id, e.attesting_key_id, e.reason);
          },
          [](const E::UnownedCommunityMember& e) {
            return fmt::format(
                "community {} cannot admit member {}: a {} key MUST be owner-bound (a live "
                "delegates_to/identity_occurrence path to a user-role identity) before admission to a "
                "non-infrastructure community (CC 3.2 / CC 3.4.7.1 \u2014 non-infra membership is an authority act)",
                dadur_base::debug_quote(e.community_key_id), dadur_base::debug_quote(e.member_key_id), e.member_role);
          },
          [](const E::WitnessAdmit& e) {
            return fmt::format("wholeness witness admission rejected: {}", e.error.to_string());
          },
          [](const E::Backend& e) { return fmt::format("backend: {}", e.text); },
      },
      value_);
}

std::string Error::debug(bool pretty) const {
  const Layout l = layout_of(value_);
  std::string out(l.name);
  if (l.single) {
    if (pretty) return out + "(\n    " + l.fields[0].second + ",\n)";
    return out + "(" + l.fields[0].second + ")";
  }
  if (pretty) {
    out += " {\n";
    for (const auto& [name, value] : l.fields) out += fmt::format("    {}: {},\n", name, value);
    return out + "}";
  }
  out += " { ";
  for (std::size_t i = 0; i < l.fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}: {}", l.fields[i].first, l.fields[i].second);
  }
  return out + " }";
}

std::optional<Error::Source> Error::source() const {
  if (const auto* w = std::get_if<WriteScopeRefused>(&value_)) return Source(&w->reason);
  if (const auto* w = std::get_if<WitnessAdmit>(&value_)) return Source(&w->error);
  return std::nullopt;
}

bool Error::operator==(const Error& other) const {
  return value_.index() == other.value_.index() && debug() == other.debug();
}

}  // namespace dadur_persist::federation
