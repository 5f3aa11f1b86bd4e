// The verification error of the edge's inbound path: eleven kinds, in the order of their
// failure classes, each with its fixed display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dadur_edge::verify {

class VerifyError {
 public:
  // Declaration order is the kind's position (its failure class in the metrics).
  enum class Kind : std::uint8_t {
    BodyTooLarge,             // "body too large: {} > {}"
    SchemaInvalid,            // "schema invalid: {}"
    UnsupportedSchema,        // "unsupported schema version: {}"
    Misrouted,                // "misrouted: destination_key_id mismatch"
    Replay,                   // "replay detected within window"
    UnknownSigningKey,        // "unknown signing key: {}"
    SignatureFailed,          // "signature verification failed: {}"
    HybridPendingStrict,      // "hybrid-pending under strict policy"
    CanonicalizationFailed,   // "canonicalization failed: {}"
    SubstrateUnavailable,     // "verify substrate unavailable: {}"
    ContentIntegrity,         // "content integrity check failed: claimed_sha256={} but sha256(bytes)={}"
  };

  static VerifyError body_too_large(std::uint64_t size, std::uint64_t limit);
  static VerifyError schema_invalid(std::string text);
  static VerifyError unsupported_schema(std::string text);
  static VerifyError misrouted();
  static VerifyError replay();
  static VerifyError unknown_signing_key(std::string key_id);
  static VerifyError signature_failed(std::string text);
  static VerifyError hybrid_pending_strict();
  static VerifyError canonicalization_failed(std::string text);
  static VerifyError substrate_unavailable(std::string text);
  // Both digests as 64 lowercase hexadecimal digits, the claimed one first.
  static VerifyError content_integrity(std::string claimed_hex, std::string computed_hex);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }
  const std::string& computed_hex() const { return second_; }

  std::string to_string() const;

  bool operator==(const VerifyError&) const = default;

 private:
  VerifyError(Kind kind, std::string text, std::string second = {}) : kind_(kind), text_(std::move(text)), second_(std::move(second)) {}

  Kind kind_;
  std::string text_;    // the kind's text; the claimed digest of ContentIntegrity
  std::string second_;  // the computed digest of ContentIntegrity
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
};

}  // namespace dadur_edge::verify
