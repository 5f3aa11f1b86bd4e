#include "dadur-verify-core/src/security/function_integrity.hpp"

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"
#include "dadur-verify-core/src/bound_message.hpp"
#include "base/src/json/record.hpp"

namespace dadur_verify_core::security::function_integrity {

namespace json = dadur_base::json;

inline auto json_record(json::Tag<ManifestSignature>) {
  using json::field;
  return json::record<ManifestSignature>("ManifestSignature", field("classical", &ManifestSignature::classical),
                                         field("classical_algorithm", &ManifestSignature::classical_algorithm),
                                         field("pqc", &ManifestSignature::pqc),
                                         field("pqc_algorithm", &ManifestSignature::pqc_algorithm),
                                         field("key_id", &ManifestSignature::key_id));
}

}  // namespace dadur_verify_core::security::function_integrity

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_verify_core::security::function_integrity::ManifestSignature)

namespace dadur_verify_core::security::function_integrity {

std::expected<bool, VerifyError> verify_hybrid_signature(dadur_base::ByteView message, const ManifestSignature& signature,
                                                         const SignerKeys& keys) {
  using dadur_base::base64::Variant;
  auto classical = dadur_base::base64::decode(signature.classical, Variant::Standard);
  if (!classical) return std::unexpected(VerifyError::integrity("Invalid classical signature base64: " + classical.error().to_string()));
  auto ed_ok = dadur_crypto::Ed25519Verifier().verify(keys.ed25519, message, *classical);
  if (!ed_ok) return std::unexpected(VerifyError::integrity("Ed25519 verification error: " + ed_ok.error().to_string()));
  if (!*ed_ok) return false;
  auto pqc = dadur_base::base64::decode(signature.pqc, Variant::Standard);
  if (!pqc) return std::unexpected(VerifyError::integrity("Invalid PQC signature base64: " + pqc.error().to_string()));
  auto pq_ok = dadur_crypto::MlDsa65Verifier().verify(keys.ml_dsa_65, bound_message(message, *classical), *pqc);
  if (!pq_ok) return std::unexpected(VerifyError::integrity("ML-DSA-65 verification error: " + pq_ok.error().to_string()));
  return *pq_ok;
}

}  // namespace dadur_verify_core::security::function_integrity
