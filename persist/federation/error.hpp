// The federation directory's one error type. Every directory operation yields its result or a
// `federation::Error`; each variant has a display text (to_string), a stable kind code that
// crosses the Python boundary unchanged (kind), a debug form for diagnostics (debug) and, for
// the two variants that wrap another component's error, a cause (source).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/scope/scope.hpp"
#include "persist/witness/types.hpp"

namespace dadur_persist::federation {

using ScopeRefusalReason = dadur_persist::scope::ScopeRefusalReason;
using WitnessAdmitError = dadur_persist::witness::types::WitnessAdmitError;

class Error {
 public:
  // The variants in declaration order; a `std::string_view` field is a fixed text chosen by the
  // code at the point of failure (static storage), every other text is owned.
  struct InvalidArgument { std::string text; };
  struct SignatureInvalid { std::string text; };
  struct RateLimited { std::uint64_t retry_after_seconds = 0; };
  struct Conflict { std::string text; };
  struct RoririDimensionRequiresRoririHolder { std::string dimension; std::string identity_type; };
  struct DimensionRejected { std::string dimension; std::string_view reason; };
  struct ReservedPrefixEmitterMismatch {
    std::string dimension;
    std::string prefix;
    std::vector<std::string> required;
    std::string got_identity_type;
  };
  struct EnvelopeSchemaViolation { std::string dimension; std::string axis; std::vector<std::string> violations; };
  struct RoririHolderRequiresAttestationEvidence { std::string key_id; std::string detail; };
  struct HardwareTypeNotAccepted { std::string got; std::vector<std::string> accepted; };
  struct AttestationEvidenceIncomplete { std::string hardware_type; std::vector<std::string> missing_fields; };
  struct AttestationEvidenceStale { dadur_base::rfc3339::Instant captured_at; std::uint64_t max_age_secs = 0; };
  struct PeerNotFound { std::string key_id; };
  struct HardRemoveWithActiveAttestations { std::string key_id; std::uint64_t attestation_count = 0; };
  struct TrustBelowThreshold { std::string key_id; double score = 0; double threshold = 0; };
  struct CohortScopeRejected { std::string cohort_scope; };
  struct RegionRejected { std::string observed_region; };
  struct RevocationRollback {
    std::string revoked_key_id;
    dadur_base::rfc3339::Instant existing_signed_timestamp;
    dadur_base::rfc3339::Instant submitted_signed_timestamp;
  };
  struct DeviceClassRejected { std::string device_class; };
  struct ConsensusProtocolMalformed { std::string consensus_protocol; };
  struct WriteScopeRefused { ScopeRefusalReason reason; };
  struct ClockSkewViolation { std::string asserted_at; std::string now; };
  struct PaymentProcessorIdentifier { std::string_view matched_prefix; };
  struct OperationalAuthority { std::string text; };
  struct PartnerRecordRollback { std::string license_id; std::uint64_t submitted = 0; std::uint64_t existing = 0; };
  struct SetSemanticsUnsorted { std::string text; };
  struct WithdrawsNotAdmitted { std::string issuer; std::string target_attestation_id; };
  struct DelegatedScopeUnauthorized { std::string signer; std::string on_behalf_of; std::string scope; };
  struct NodeAgencyForbidden { std::string attested_key_id; std::vector<std::string> offending_scopes; };
  struct FederationTierUnverified { std::string attestation_id; std::string attesting_key_id; std::string reason; };
  struct UnownedCommunityMember { std::string community_key_id; std::string member_key_id; std::string_view member_role; };
  struct WitnessAdmit { WitnessAdmitError error; };
  struct Backend { std::string text; };

  using Variant = std::variant<InvalidArgument, SignatureInvalid, RateLimited, Conflict,
                               RoririDimensionRequiresRoririHolder, DimensionRejected, ReservedPrefixEmitterMismatch,
                               EnvelopeSchemaViolation, RoririHolderRequiresAttestationEvidence,
                               HardwareTypeNotAccepted, AttestationEvidenceIncomplete, AttestationEvidenceStale,
                               PeerNotFound, HardRemoveWithActiveAttestations, TrustBelowThreshold,
                               CohortScopeRejected, RegionRejected, RevocationRollback, DeviceClassRejected,
                               ConsensusProtocolMalformed, WriteScopeRefused, ClockSkewViolation,
                               PaymentProcessorIdentifier, OperationalAuthority, PartnerRecordRollback,
                               SetSemanticsUnsorted, WithdrawsNotAdmitted, DelegatedScopeUnauthorized,
                               NodeAgencyForbidden, FederationTierUnverified, UnownedCommunityMember, WitnessAdmit,
                               Backend>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: a variant converts implicitly

  static Error invalid_argument(std::string text) { return Error(InvalidArgument{std::move(text)}); }
  static Error conflict(std::string text) { return Error(Conflict{std::move(text)}); }
  static Error backend(std::string text) { return Error(Backend{std::move(text)}); }
  static Error signature_invalid(std::string text) { return Error(SignatureInvalid{std::move(text)}); }

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  // The variant's position in declaration order (0 to 32).
  std::size_t index() const { return value_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value_); }

  // The stable kind code, "federation_invalid_argument", ...; WitnessAdmit gives the token of
  // the witness-admission kind it carries ("witness_admit_hybrid_required", ...).
  std::string_view kind() const;
  // The display text, "invalid argument: {}", ...
  std::string to_string() const;
  // The debug form: `Backend("text")`, `PeerNotFound { key_id: "k" }`; pretty puts each field
  // on its own line, indented by four spaces.
  std::string debug(bool pretty = false) const;

  // The wrapped cause: the refusal reason of WriteScopeRefused, the admission error of
  // WitnessAdmit; nothing for every other variant.
  using Source = std::variant<const ScopeRefusalReason*, const WitnessAdmitError*>;
  std::optional<Source> source() const;

  bool operator==(const Error& other) const;

 private:
  Variant value_;
};

// Small helpers for the directory's failure texts.
inline Error invalid_argument(std::string text) { return Error::invalid_argument(std::move(text)); }
inline Error backend(std::string text) { return Error::backend(std::move(text)); }

// Debug forms of the values an error holds: texts quoted with escapes, floats in their shortest
// round-trip form with ".0" on whole numbers and exponent form outside [1e-4, 1e16), instants
// in UTC with "Z".
std::string debug_f64(double value);
std::string display_f64(double value);

}  // namespace dadur_persist::federation
