#include "persist/federation/types.hpp"

#include "base/src/hex.hpp"
#include "base/src/json/canonical.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_persist::federation::types {

std::string default_tier() { return "federation"; }
std::string default_self_cohort_scope() { return "self"; }
std::string default_region() { return "us"; }
bool is_default_tier(const std::string& value) { return value == "federation"; }
bool is_default_region(const std::string& value) { return value == "us"; }

std::string_view to_string(TrustType value) { return json::EnumCodec<TrustType>::name(value); }
std::string_view to_string(TrustRelationship value) { return json::EnumCodec<TrustRelationship>::name(value); }
std::string_view to_string(TrustClass value) { return json::EnumCodec<TrustClass>::name(value); }

namespace {
template <class E>
std::optional<E> parse_name(std::string_view text) {
  const auto& spec = json::EnumCodec<E>::spec();
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    if (spec.names[i] == text) return spec.values[i];
  }
  return std::nullopt;
}

template <class T>
std::optional<std::size_t> match_key(std::string_view key) {
  const auto& names = json::detail::RecordInfo<T>::get().names.fields;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}
}  // namespace

std::optional<TrustType> parse_trust_type(std::string_view text) { return parse_name<TrustType>(text); }
std::optional<TrustRelationship> parse_trust_relationship(std::string_view text) {
  return parse_name<TrustRelationship>(text);
}
std::optional<TrustClass> parse_trust_class(std::string_view text) { return parse_name<TrustClass>(text); }

std::optional<std::size_t> match_emit_attestation_input_key(std::string_view key) {
  return match_key<EmitAttestationInput>(key);
}
std::optional<std::size_t> match_local_attestation_input_key(std::string_view key) {
  return match_key<LocalAttestationInput>(key);
}
std::optional<std::size_t> match_org_membership_key(std::string_view key) { return match_key<OrgMembership>(key); }
std::optional<std::size_t> match_partner_record_key(std::string_view key) { return match_key<PartnerRecord>(key); }

EmitAttestationInput EmitAttestationInput::with_envelope(std::string_view attestation_type, json::Value envelope) {
  EmitAttestationInput out;
  out.attestation_type = std::string(attestation_type);
  out.attestation_envelope = std::move(envelope);
  return out;
}

std::string persist_row_hash_of_value(json::Value value) {
  if (auto* object = value.as_object()) object->erase("persist_row_hash");
  const std::string canonical = json::canonical_python_dump(value);
  const auto digest = dadur_crypto::sha256(dadur_base::as_bytes(std::string_view(canonical)));
  return dadur_base::hex::encode(dadur_base::ByteView(digest.data(), digest.size()));
}

}  // namespace dadur_persist::federation::types
