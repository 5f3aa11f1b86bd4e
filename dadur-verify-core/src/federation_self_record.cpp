#include "dadur-verify-core/src/federation_self_record.hpp"

#include "base/src/base64.hpp"
#include "base/src/result.hpp"
#include "dadur-verify-core/src/digest.hpp"
#include "dadur-verify-core/src/jcs.hpp"
#include "base/src/json/record.hpp"
#include "dadur-verify-core/src/self_at_login.hpp"

namespace dadur_verify_core::federation_self_record {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<KeyRecord>) {
  using json::field;
  return json::record<KeyRecord>(
      "KeyRecord", field("key_id", &KeyRecord::key_id), field("pubkey_ed25519_base64", &KeyRecord::pubkey_ed25519_base64),
      field("pubkey_ml_dsa_65_base64", &KeyRecord::pubkey_ml_dsa_65_base64), field("algorithm", &KeyRecord::algorithm),
      field("identity_type", &KeyRecord::identity_type), field("identity_ref", &KeyRecord::identity_ref),
      field("valid_from", &KeyRecord::valid_from), field("valid_until", &KeyRecord::valid_until),
      field("registration_envelope", &KeyRecord::registration_envelope),
      field("original_content_hash", &KeyRecord::original_content_hash),
      field("scrub_signature_classical", &KeyRecord::scrub_signature_classical),
      field("scrub_signature_pqc", &KeyRecord::scrub_signature_pqc), field("scrub_key_id", &KeyRecord::scrub_key_id),
      field("scrub_timestamp", &KeyRecord::scrub_timestamp), field("pqc_completed_at", &KeyRecord::pqc_completed_at),
      field("persist_row_hash", &KeyRecord::persist_row_hash), field("roles", &KeyRecord::roles));
}

inline auto json_record(json::Tag<SignedKeyRecord>) {
  return json::record<SignedKeyRecord>("SignedKeyRecord", json::field("record", &SignedKeyRecord::record));
}

}  // namespace dadur_verify_core::federation_self_record

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::federation_self_record::KeyRecord)
DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::federation_self_record::SignedKeyRecord)

namespace dadur_verify_core::federation_self_record {

std::expected<SignedKeyRecord, VerifyError> produce_self_key_record(const self_at_login::SelfSigner& signer,
                                                                    std::string_view identity_type,
                                                                    std::string_view valid_from) {
  const std::string key_id(signer.key_id());
  const std::string ed_b64 = dadur_base::base64::encode(DADUR_TRY(signer.ed25519_public_key()));
  const std::string pq_b64 = dadur_base::base64::encode(DADUR_TRY(signer.mldsa65_public_key()));

  json::Object envelope;
  envelope.set("algorithm", "hybrid");
  envelope.set("identity_type", std::string(identity_type));
  envelope.set("key_id", key_id);
  envelope.set("pubkey_ed25519_base64", ed_b64);
  envelope.set("pubkey_ml_dsa_65_base64", pq_b64);
  envelope.set("purpose", "federation-peering");
  envelope.set("valid_from", std::string(valid_from));
  json::Value envelope_value(std::move(envelope));

  const Bytes canonical = DADUR_TRY(jcs::canonicalize(envelope_value));
  const std::string content_hash = sha256_hex(canonical);
  auto signature = DADUR_TRY(signer.sign_bound(canonical));

  KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = ed_b64;
  record.pubkey_ml_dsa_65_base64 = pq_b64;
  record.algorithm = "hybrid";
  record.identity_type = std::string(identity_type);
  record.identity_ref = key_id;
  record.valid_from = std::string(valid_from);
  record.registration_envelope = std::move(envelope_value);
  record.original_content_hash = content_hash;
  record.scrub_signature_classical = std::move(signature.ed25519_base64);
  record.scrub_signature_pqc = std::move(signature.mldsa65_base64);
  record.scrub_key_id = key_id;
  record.scrub_timestamp = std::string(valid_from);
  record.pqc_completed_at = std::string(valid_from);
  return SignedKeyRecord{std::move(record)};
}

json::Value to_value(const SignedKeyRecord& record) { return json::to_value(record); }
std::string to_text(const SignedKeyRecord& record) { return json::to_text(record); }

}  // namespace dadur_verify_core::federation_self_record
