#include "persist/engine/self_registration.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/signing/signing.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_persist::engine {

namespace json = dadur_base::json;
using dadur_base::rfc3339::Instant;

namespace {

bool names(const json::Object& envelope, std::string_view key, const std::optional<std::string>& want) {
  const auto* v = envelope.find(key);
  if (!want) return v == nullptr || v->is_null();
  auto s = v ? v->as_string() : std::nullopt;
  return s && *s == *want;
}

}  // namespace

std::expected<federation::types::KeyRecord, SelfRegistrationError> build_self_key_record(
    const signing::LocalSigner& signer, std::string identity_type, std::string identity_ref,
    std::optional<Instant> valid_until, std::optional<json::Value> envelope, std::vector<std::string> roles,
    Instant now) {
  now.nanos = now.nanos / 1000 * 1000;
  const std::string key_id = signer.derived_key_id();
  const std::string ed25519 = signer.public_key_b64();
  auto ml_dsa = signer.pqc_public_key_b64();
  if (!ml_dsa) return std::unexpected(SelfRegistrationError{SelfRegistrationError::Kind::Sign, "local_sign: " + ml_dsa.error().to_string()});

  if (envelope) {
    const auto* object = envelope->as_object();
    if (object == nullptr || !names(*object, "key_id", key_id) || !names(*object, "pubkey_ed25519_base64", ed25519) ||
        !names(*object, "pubkey_ml_dsa_65_base64", *ml_dsa)) {
      return std::unexpected(SelfRegistrationError{
          SelfRegistrationError::Kind::InvalidEnvelope,
          fmt::format("registration_envelope must name the local key: key_id {}, its pubkey_ed25519_base64 and "
                      "pubkey_ml_dsa_65_base64",
                      key_id)});
    }
  } else {
    json::Object object;
    object.set("algorithm", json::Value("hybrid"));
    object.set("identity_type", json::Value(identity_type));
    object.set("key_id", json::Value(key_id));
    object.set("pubkey_ed25519_base64", json::Value(ed25519));
    if (*ml_dsa) object.set("pubkey_ml_dsa_65_base64", json::Value(**ml_dsa));
    object.set("purpose", json::Value("federation-peering"));
    object.set("valid_from", json::Value(dadur_base::rfc3339::format(now)));
    envelope = json::Value(std::move(object));
  }

  auto canonical = verify::canonical::vuv_produce_canonicalize(*envelope);
  if (!canonical) {
    return std::unexpected(SelfRegistrationError{SelfRegistrationError::Kind::InvalidEnvelope,
                                                 "registration_envelope canonicalize: " + canonical.error().to_string()});
  }
  auto signature = signer.sign_ed25519_async(*canonical);
  if (!signature) {
    return std::unexpected(SelfRegistrationError{SelfRegistrationError::Kind::Sign, "local_sign: " + signature.error().to_string()});
  }

  federation::types::KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = ed25519;
  record.algorithm = "hybrid";
  record.identity_type = std::move(identity_type);
  record.identity_ref = std::move(identity_ref);
  record.valid_from = now;
  record.valid_until = valid_until;
  record.registration_envelope = std::move(*envelope);
  record.original_content_hash = dadur_base::hex::encode(dadur_crypto::sha256(*canonical));
  record.scrub_signature_classical = dadur_base::base64::encode(*signature);
  record.scrub_key_id = key_id;
  record.scrub_timestamp = now;
  record.roles = std::move(roles);
  return record;
}

}  // namespace dadur_persist::engine
