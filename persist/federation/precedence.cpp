#include "persist/federation/precedence.hpp"

namespace dadur_persist::federation::precedence {

std::optional<std::string_view> references_attestation_id_from_envelope(const dadur_base::json::Value& envelope) {
  const auto* member = envelope.find("references_attestation_id");
  if (member == nullptr) return std::nullopt;
  return member->as_string();
}

}  // namespace dadur_persist::federation::precedence
