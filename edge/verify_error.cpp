#include "edge/verify_error.hpp"

#include <fmt/format.h>

namespace dadur_edge::verify {

VerifyError VerifyError::body_too_large(std::uint64_t size, std::uint64_t limit) {
  VerifyError e(Kind::BodyTooLarge, {});
  e.size_ = size;
  e.limit_ = limit;
  return e;
}
VerifyError VerifyError::schema_invalid(std::string text) { return {Kind::SchemaInvalid, std::move(text)}; }
VerifyError VerifyError::unsupported_schema(std::string text) { return {Kind::UnsupportedSchema, std::move(text)}; }
VerifyError VerifyError::misrouted() { return {Kind::Misrouted, {}}; }
VerifyError VerifyError::replay() { return {Kind::Replay, {}}; }
VerifyError VerifyError::unknown_signing_key(std::string key_id) { return {Kind::UnknownSigningKey, std::move(key_id)}; }
VerifyError VerifyError::signature_failed(std::string text) { return {Kind::SignatureFailed, std::move(text)}; }
VerifyError VerifyError::hybrid_pending_strict() { return {Kind::HybridPendingStrict, {}}; }
VerifyError VerifyError::canonicalization_failed(std::string text) { return {Kind::CanonicalizationFailed, std::move(text)}; }
VerifyError VerifyError::substrate_unavailable(std::string text) { return {Kind::SubstrateUnavailable, std::move(text)}; }
VerifyError VerifyError::content_integrity(std::string claimed_hex, std::string computed_hex) {
  return {Kind::ContentIntegrity, std::move(claimed_hex), std::move(computed_hex)};
}

std::string VerifyError::to_string() const {
  switch (kind_) {
    case Kind::BodyTooLarge: return fmt::format("body too large: {} > {}", size_, limit_);
    case Kind::SchemaInvalid: return "schema invalid: " + text_;
    case Kind::UnsupportedSchema: return "unsupported schema version: " + text_;
    case Kind::Misrouted: return "misrouted: destination_key_id mismatch";
    case Kind::Replay: return "replay detected within window";
    case Kind::UnknownSigningKey: return "unknown signing key: " + text_;
    case Kind::SignatureFailed: return "signature verification failed: " + text_;
    case Kind::HybridPendingStrict: return "hybrid-pending under strict policy";
    case Kind::CanonicalizationFailed: return "canonicalization failed: " + text_;
    case Kind::SubstrateUnavailable: return "verify substrate unavailable: " + text_;
    case Kind::ContentIntegrity:
      return fmt::format("content integrity check failed: claimed_sha256={} but sha256(bytes)={}", text_, second_);
  }
  return {};
}

}  // namespace dadur_edge::verify
