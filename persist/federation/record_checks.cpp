// The record-shape checks of the attestation writes: local-tier eligibility and the envelope's
// axis schema.
#include <algorithm>

#include <fmt/format.h>

#include "persist/federation/attestation_admission.hpp"

namespace dadur_persist::federation::admission {

Result<void> check_local_tier_eligibility(std::string_view attestation_type, std::optional<std::string_view> dimension,
                                          std::string_view writer_key_id,
                                          const std::vector<std::string>& subject_key_ids,
                                          std::string_view cohort_scope) {
  if (cohort_scope != "self") {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "local-tier attestations must be cohort_scope='self' (private to the producing occurrence until promotion; "
        "VUV \u00a710.1.5 tier read-gate, AV-59) \u2014 got '{}'",
        cohort_scope)));
  }
  if (dimension && dimension->starts_with("capacity:")) {
    return std::unexpected(Error::invalid_argument(
        "capacity:* attestations are ineligible for the local tier (VUV \u00a77.5 anti-Goodhart, AV-62): capacity is "
        "third-party-attested \u2014 federation-tier, signed, attesting_key_id != attested_key_id"));
  }
  const bool revocation =
      attestation_type == "withdraws" || (dimension && dimension->starts_with("consent:state:revoked"));
  if (revocation && std::find(subject_key_ids.begin(), subject_key_ids.end(), writer_key_id) != subject_key_ids.end()) {
    return std::unexpected(Error::invalid_argument(
        "a subject-side revocation (the writer is a member of subject_key_ids) is NOT local-tier-eligible (VUV "
        "\u00a710.1.3, AV-61): it must be federation-tier signed / promoted within the bounded window"));
  }
  return {};
}

Result<void> check_envelope_schema(const schema_resolver::SchemaResolver& resolver, const types::Attestation& record) {
  if (record.attestation_type != "scores") return {};
  const auto dimension = envelope_dimension(record.attestation_envelope);
  if (!dimension) return {};
  auto schema = resolver.resolve(*dimension);
  if (!schema) {
    return std::unexpected(
        Error::backend(fmt::format("schema resolver: {} ({})", schema.error().to_string(), schema.error().kind())));
  }
  if (!*schema) return {};
  auto valid = schema_resolver::validate_envelope_against_schema(**schema, record.attestation_envelope);
  if (valid) return {};
  return std::unexpected(Error(Error::EnvelopeSchemaViolation{
      std::string(*dimension), std::string(schema_resolver::axis_from_dimension(*dimension).value_or("")),
      std::move(valid.error())}));
}

}  // namespace dadur_persist::federation::admission
