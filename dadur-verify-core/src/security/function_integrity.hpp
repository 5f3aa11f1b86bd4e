// A detached hybrid signature checked against a caller's pair of public keys: Ed25519 over the
// message and ML-DSA-65 over the message followed by the Ed25519 signature bytes, both carried as
// standard base64 text with canonical "=" padding.
#pragma once

#include <expected>
#include <string>

#include "base/src/bytes.hpp"
#include "dadur-verify-core/src/error.hpp"
#include "base/src/json/error.hpp"
#include "base/src/json/fwd.hpp"
#include "base/src/json/value.hpp"

namespace dadur_verify_core::security::function_integrity {

// JSON: an object with the five members (all texts, all required; others skipped) or the
// positional array of exactly five strings. Only `classical` and `pqc` are used in verification;
// the other three travel with the signature unexamined.
struct ManifestSignature {
  std::string classical;
  std::string classical_algorithm;
  std::string pqc;
  std::string pqc_algorithm;
  std::string key_id;

  bool operator==(const ManifestSignature&) const = default;
};

struct SignerKeys {
  dadur_base::ByteView ed25519;   // 32 bytes
  dadur_base::ByteView ml_dsa_65;
};

// True when both halves verify; false when a well-formed half does not verify (the ML-DSA-65
// half is not looked at after a false Ed25519 half). Errors (IntegrityError): "Invalid classical
// signature base64: {}", "Ed25519 verification error: {}", "Invalid PQC signature base64: {}",
// "ML-DSA-65 verification error: {}".
std::expected<bool, VerifyError> verify_hybrid_signature(dadur_base::ByteView message, const ManifestSignature& signature,
                                                         const SignerKeys& keys);

}  // namespace dadur_verify_core::security::function_integrity

DADUR_JSON_DECLARE_CODEC(dadur_verify_core::security::function_integrity::ManifestSignature)
