#include "persist/verify/verify.hpp"

namespace dadur_persist::verify {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::SignatureMismatch: return "signature mismatch";
    case Kind::Canonicalization: return "canonicalization byte-equivalence violated: " + text_;
    case Kind::UnknownKeyId: return "unknown signing key id: " + text_;
    case Kind::InvalidSignatureEncoding: return "invalid signature encoding: " + text_;
    case Kind::Internal: return "internal: " + text_;
    case Kind::UnsupportedSchemaVersion: return "unsupported schema version for verify dispatch: " + text_;
    case Kind::HybridRequired:
      return "hybrid required: classical-only trace rejected at admission (trace-tier hard cut)";
    case Kind::HybridVerifyFailed: return "hybrid verify failed: " + text_;
  }
  return {};
}

std::string_view Error::kind_code() const {
  switch (kind_) {
    case Kind::SignatureMismatch: return "verify_signature_mismatch";
    case Kind::Canonicalization: return "verify_canonicalization_internal";
    case Kind::UnknownKeyId: return "verify_unknown_key";
    case Kind::InvalidSignatureEncoding: return "verify_invalid_signature";
    case Kind::Internal: return "verify_internal";
    case Kind::UnsupportedSchemaVersion: return "verify_unsupported_schema_version";
    case Kind::HybridRequired: return "verify_hybrid_required";
    case Kind::HybridVerifyFailed: return "verify_hybrid_failed";
  }
  return {};
}

}  // namespace dadur_persist::verify
