// The policy for hardware-bound roriri-holder keys: which hardware attestation types are
// accepted, which evidence fields each type requires, and how old the evidence may be.
//
// Evidence is the key's `attestation_evidence`: an object {"platform_attestation": P,
// "nonce_captured_at": RFC 3339 text}, where P is the platform attestation's JSON form, an
// object with one member named after its variant ("Android", "Ios", "Tpm", "Software",
// "ExternalSecureElement"). The variant name is the evidence's hardware type.
//
// This is the least form the key directory needs until the admission policy takes it over.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/value.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/error.hpp"

namespace dadur_persist::federation::hardware_attestation {

class HardwareAttestationPolicy {
 public:
  // 86,400 seconds: the largest evidence age the default policy accepts.
  static constexpr std::uint64_t DEFAULT_MAX_AGE_SECS = 86'400;

  // Every hardware-backed type (Android, Ios, Tpm, ExternalSecureElement); Software is refused.
  // No type requires further fields.
  static HardwareAttestationPolicy default_policy();

  HardwareAttestationPolicy(std::set<std::string> accepted, std::map<std::string, std::vector<std::string>> required,
                            std::uint64_t max_age_secs)
      : accepted_(std::move(accepted)), required_(std::move(required)), max_age_secs_(max_age_secs) {}

  // Success, or RoririHolderRequiresAttestationEvidence (detail "missing", "null" or
  // "malformed: {}"), HardwareTypeNotAccepted, AttestationEvidenceIncomplete or
  // AttestationEvidenceStale. Reads nothing else, writes nothing.
  static std::expected<void, Error> check(const HardwareAttestationPolicy& policy, std::string_view key_id,
                                          const std::optional<dadur_base::json::Value>& evidence,
                                          const dadur_base::rfc3339::Instant& now);

  const std::set<std::string>& accepted() const { return accepted_; }
  std::uint64_t max_age_secs() const { return max_age_secs_; }

 private:
  std::set<std::string> accepted_;
  std::map<std::string, std::vector<std::string>> required_;
  std::uint64_t max_age_secs_;
};

}  // namespace dadur_persist::federation::hardware_attestation
