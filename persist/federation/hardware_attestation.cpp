#include "persist/federation/hardware_attestation.hpp"

#include <fmt/format.h>

namespace dadur_persist::federation::hardware_attestation {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;

HardwareAttestationPolicy HardwareAttestationPolicy::default_policy() {
  return HardwareAttestationPolicy({"Android", "ExternalSecureElement", "Ios", "Tpm"}, {}, DEFAULT_MAX_AGE_SECS);
}

std::expected<void, Error> HardwareAttestationPolicy::check(const HardwareAttestationPolicy& policy,
                                                            std::string_view key_id,
                                                            const std::optional<json::Value>& evidence,
                                                            const rfc3339::Instant& now) {
  auto requires_evidence = [&](std::string detail) {
    return std::unexpected(Error(Error::RoririHolderRequiresAttestationEvidence{std::string(key_id), std::move(detail)}));
  };
  if (!evidence) return requires_evidence("missing");
  if (evidence->is_null()) return requires_evidence("null");
  const json::Object* object = evidence->as_object();
  if (object == nullptr) return requires_evidence(fmt::format("malformed: expected an object, got {}", json::to_string(evidence->kind())));
  const json::Value* platform = object->find("platform_attestation");
  if (platform == nullptr) return requires_evidence("malformed: missing field `platform_attestation`");
  const json::Value* captured = object->find("nonce_captured_at");
  if (captured == nullptr) return requires_evidence("malformed: missing field `nonce_captured_at`");
  const json::Object* variant = platform->as_object();
  if (variant == nullptr || variant->size() != 1) {
    return requires_evidence("malformed: platform_attestation must be an object with one variant member");
  }
  auto captured_text = captured->as_string();
  if (!captured_text) return requires_evidence("malformed: nonce_captured_at must be an RFC 3339 string");
  auto captured_at = rfc3339::parse_strict(*captured_text);
  if (!captured_at) {
    return requires_evidence(fmt::format("malformed: nonce_captured_at: {}", rfc3339::to_string(captured_at.error())));
  }

  const std::string& hardware_type = variant->begin()->key;
  if (!policy.accepted_.contains(hardware_type)) {
    return std::unexpected(Error(Error::HardwareTypeNotAccepted{
        hardware_type, std::vector<std::string>(policy.accepted_.begin(), policy.accepted_.end())}));
  }
  if (auto it = policy.required_.find(hardware_type); it != policy.required_.end()) {
    std::vector<std::string> missing;
    const json::Object* fields = variant->begin()->value.as_object();
    for (const auto& name : it->second) {
      if (fields == nullptr || fields->find(name) == nullptr) missing.push_back(name);
    }
    if (!missing.empty()) {
      return std::unexpected(Error(Error::AttestationEvidenceIncomplete{hardware_type, std::move(missing)}));
    }
  }
  const auto age = now.to_sys() - captured_at->instant.to_sys();
  if (age > std::chrono::seconds(static_cast<std::int64_t>(policy.max_age_secs_))) {
    return std::unexpected(Error(Error::AttestationEvidenceStale{captured_at->instant, policy.max_age_secs_}));
  }
  return {};
}

}  // namespace dadur_persist::federation::hardware_attestation
