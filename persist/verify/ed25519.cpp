#include "persist/verify/ed25519.hpp"

#include <algorithm>
#include <charconv>

#include "base/src/base64.hpp"
#include "base/src/json/value.hpp"
#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "persist/schema/trace.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "persist/schema/version.hpp"

namespace dadur_persist::verify::ed25519 {
namespace {

using dadur_base::Bytes;
using dadur_base::json::Array;
using dadur_base::json::Object;
namespace version = dadur_persist::schema::version;
namespace base64 = dadur_base::base64;

constexpr std::size_t SIGNATURE_LEN = dadur_crypto::ed25519::SIGNATURE_LEN;

// RFC 8032 verification that also refuses a small-order public key and a small-order R.
bool verify_strict(const VerifyingKey& key, dadur_base::ByteView message, const Bytes& signature) {
  namespace ed = dadur_crypto::ed25519;
  if (ed::has_small_order(key) || ed::has_small_order(std::span<const std::uint8_t, 32>(signature.data(), 32)))
    return false;
  auto ok = dadur_crypto::Ed25519Verifier().verify(key, message, signature);
  return ok && *ok;
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

Object nine_fields(const CompleteTrace& trace, Array components) {
  return Object{
      {"trace_id", trace.trace_id},
      {"thought_id", trace.thought_id},
      {"task_id", text_or_null(trace.task_id)},
      {"agent_id_hash", trace.agent_id_hash},
      {"started_at", trace.started_at.wire_text()},
      {"completed_at", trace.completed_at.wire_text()},
      {"trace_level", schema::envelope::wire_str(trace.trace_level)},
      {"trace_schema_version", trace.trace_schema_version.text()},
      {"components", std::move(components)},
  };
}

Object four_members(const schema::TraceComponent& component) {
  return Object{
      {"component_type", schema::events::wire_str(component.component_type)},
      {"data", component.data},
      {"event_type", schema::events::wire_str(component.event_type)},
      {"timestamp", component.timestamp.wire_text()},
  };
}

bool is_empty(const Value& value) {
  switch (value.kind()) {
    case dadur_base::json::Kind::Null: return true;
    case dadur_base::json::Kind::String: return value.as_string_ptr()->empty();
    case dadur_base::json::Kind::Array: return value.as_array()->empty();
    case dadur_base::json::Kind::Object: return value.as_object()->empty();
    default: return false;
  }
}

// Standard base64, else URL-safe without padding, else URL-safe with padding; the last
// decoder's error when all three refuse.
std::expected<Bytes, Error> decode_trace_signature(std::string_view text) {
  if (auto b = base64::decode(text, base64::Variant::Standard)) return std::move(*b);
  if (auto b = base64::decode(text, base64::Variant::UrlSafeNoPad)) return std::move(*b);
  auto b = base64::decode(text, base64::Variant::UrlSafe);
  if (!b) return std::unexpected(Error::invalid_signature_encoding(b.error().to_string()));
  return std::move(*b);
}

// The ML-DSA-65 key the trace's post-quantum half is checked against: the registered key when
// the caller has one (the trace's own key must then be the same key), else the trace's own.
std::expected<std::optional<std::string_view>, hybrid::VerifyError> pqc_key_to_check(
    const CompleteTrace& trace, std::optional<std::string_view> registered) {
  if (!trace.pubkey_ml_dsa_65) return std::nullopt;
  if (!registered) return std::string_view(*trace.pubkey_ml_dsa_65);
  if (!trace.signature_ml_dsa_65) return std::unexpected(hybrid::VerifyError::pqc_fields_mismatch());
  auto carried = base64::decode(*trace.pubkey_ml_dsa_65, base64::Variant::Standard);
  if (!carried) return std::unexpected(hybrid::VerifyError::base64("ml_dsa_65_pubkey", carried.error().to_string()));
  auto known = base64::decode(*registered, base64::Variant::Standard);
  if (!known) return std::unexpected(hybrid::VerifyError::base64("ml_dsa_65_pubkey", known.error().to_string()));
  if (*carried != *known)
    return std::unexpected(hybrid::VerifyError::crypto("pubkey_ml_dsa_65 differs from the signer's registered ML-DSA-65 key"));
  return registered;
}

}  // namespace

CanonVersion canon_version_for_trace_schema(std::string_view v) {
  const auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0) return CanonVersion::PythonJsonDumps;
  std::string_view major = v.substr(0, dot);
  if (major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return CanonVersion::PythonJsonDumps;
  std::uint32_t number = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), number);
  if (ec != std::errc() || end != major.data() + major.size())
    return CanonVersion::PythonJsonDumps;
  return number >= 3 ? CanonVersion::Jcs : CanonVersion::PythonJsonDumps;
}

const canonical::Canonicalizer& canonicalizer_for(CanonVersion version) {
  if (version == CanonVersion::Jcs) return canonical::JCS_CANON;
  return canonical::PYTHON_CANON;
}

Value canonical_payload_value(const CompleteTrace& trace) {
  Array components;
  components.reserve(trace.components.size());
  for (const auto& component : trace.components) components.emplace_back(four_members(component));
  return nine_fields(trace, std::move(components));
}

Value canonical_payload_value_v279(const CompleteTrace& trace) {
  Array components;
  components.reserve(trace.components.size());
  for (const auto& component : trace.components) {
    Object object = four_members(component);
    object.set("agent_id_hash", component.agent_id_hash.value_or(trace.agent_id_hash));
    components.emplace_back(std::move(object));
  }
  Object payload = nine_fields(trace, std::move(components));
  if (trace.deployment_profile) payload.set("deployment_profile", trace.deployment_profile->to_value());
  return payload;
}

Value canonical_payload_value_legacy(const CompleteTrace& trace) {
  Array components;
  components.reserve(trace.components.size());
  for (const auto& component : trace.components) {
    Object object = four_members(component);
    if (component.agent_id_hash) object.set("agent_id_hash", *component.agent_id_hash);
    Value value(std::move(object));
    strip_empty(value);
    components.push_back(std::move(value));
  }
  return Object{
      {"components", std::move(components)},
      {"trace_level", schema::envelope::wire_str(trace.trace_level)},
  };
}

void strip_empty(Value& value) {
  if (auto* array = value.as_array()) {
    for (auto& element : *array) strip_empty(element);
    std::erase_if(*array, is_empty);
  } else if (auto* object = value.as_object()) {
    std::vector<std::string> emptied;
    for (auto& member : *object) {
      strip_empty(member.value);
      if (is_empty(member.value)) emptied.push_back(member.key);
    }
    for (const auto& key : emptied) object->erase(key);
  }
}

std::expected<Value, Error> signed_payload(const CompleteTrace& trace) {
  const std::string_view v = trace.trace_schema_version.text();
  if (v == version::SCHEMA_VERSION_LEGACY) return canonical_payload_value_legacy(trace);
  if (v == version::SCHEMA_VERSION_2_7_0) return canonical_payload_value(trace);
  if (v == version::SCHEMA_VERSION_2_7_9 || v == version::SCHEMA_VERSION_3_0_0)
    return canonical_payload_value_v279(trace);
  return std::unexpected(Error::unsupported_schema_version(std::string(v)));
}

std::expected<void, Error> verify_trace(const CompleteTrace& trace, const VerifyingKey& key) {
  const Bytes signature = DADUR_TRY(decode_trace_signature(trace.signature));
  if (signature.size() != SIGNATURE_LEN) {
    return std::unexpected(Error::invalid_signature_encoding(
        "expected " + std::to_string(SIGNATURE_LEN) + "-byte signature, got " + std::to_string(signature.size())));
  }
  const Value payload = DADUR_TRY(signed_payload(trace));
  const std::string_view wire = trace.trace_schema_version.text();
  dadur_base::log::info("federation_canonical_match", "federation_canonical_match_total",
                        {{"wire", wire}, {"trace_id", trace.trace_id}});
  const Bytes message =
      DADUR_TRY(canonicalizer_for(canon_version_for_trace_schema(wire)).canonicalize_value(payload));
  if (!verify_strict(key, message, signature)) return std::unexpected(Error::signature_mismatch());
  return {};
}

std::expected<void, Error> verify_trace_via_directory(const CompleteTrace& trace, const PublicKeyDirectory& directory) {
  auto key = directory.lookup(trace.signature_key_id);
  if (!key) return std::unexpected(Error::invalid_signature_encoding("key lookup failed: " + key.error().to_string()));
  if (!*key) return std::unexpected(Error::unknown_key_id(trace.signature_key_id));
  return verify_trace(trace, **key);
}

std::expected<hybrid::HybridOutcome, hybrid::VerifyError> verify_trace_hybrid(
    const CompleteTrace& trace, const canonical::Canonicalizer& canonicalizer, std::string_view ed25519_pubkey_b64,
    const hybrid::HybridPolicy& policy, std::optional<std::string_view> registered_ml_dsa_65_pubkey_b64) {
  auto payload = signed_payload(trace);
  if (!payload) return std::unexpected(hybrid::VerifyError::crypto("canonicalize: " + payload.error().to_string()));
  auto message = canonicalizer.canonicalize_value(*payload);
  if (!message) return std::unexpected(hybrid::VerifyError::crypto("canonicalize: " + message.error().to_string()));
  std::optional<std::string_view> ml_sig, carried_key;
  if (trace.signature_ml_dsa_65) ml_sig = *trace.signature_ml_dsa_65;
  if (trace.pubkey_ml_dsa_65) carried_key = *trace.pubkey_ml_dsa_65;
  // The inputs as the trace carries them are checked first (pairing, base64, lengths), so a
  // malformed signature or key is reported as such before any comparison with the directory.
  if (auto ok = hybrid::check_inputs(trace.signature, ml_sig, ed25519_pubkey_b64, carried_key); !ok)
    return std::unexpected(ok.error());
  const auto ml_key = DADUR_TRY(pqc_key_to_check(trace, registered_ml_dsa_65_pubkey_b64));
  return hybrid::verify_hybrid(*message, trace.signature, ml_sig, ed25519_pubkey_b64, ml_key, policy, std::nullopt);
}

std::expected<PayloadDigests, Error> canonical_payload_sha256s(const CompleteTrace& trace,
                                                               const canonical::Canonicalizer& canonicalizer) {
  Bytes nine = DADUR_TRY(canonicalizer.canonicalize_value(canonical_payload_value(trace)));
  Bytes legacy = DADUR_TRY(canonicalizer.canonicalize_value(canonical_payload_value_legacy(trace)));
  PayloadDigests out{dadur_verify_core::sha256_hex(nine), dadur_verify_core::sha256_hex(legacy), std::move(nine),
                     std::move(legacy)};
  return out;
}

}  // namespace dadur_persist::verify::ed25519
