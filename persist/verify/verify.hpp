// The error of trace verification and of the canonicalizers: eight kinds, each with a display
// text and a stable kind code that callers report as the machine-readable reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dadur_persist::verify {

class Error {
 public:
  // Declaration order is the kinds' order.
  enum class Kind : std::uint8_t {
    SignatureMismatch,         // "signature mismatch"
    Canonicalization,          // "canonicalization byte-equivalence violated: {}"
    UnknownKeyId,              // "unknown signing key id: {}"
    InvalidSignatureEncoding,  // "invalid signature encoding: {}"
    Internal,                  // "internal: {}" (the JSON layer's error text)
    UnsupportedSchemaVersion,  // "unsupported schema version for verify dispatch: {}"
    HybridRequired,            // "hybrid required: classical-only trace rejected at admission ..."
    HybridVerifyFailed,        // "hybrid verify failed: {}"
  };

  static Error signature_mismatch() { return Error(Kind::SignatureMismatch, {}); }
  static Error canonicalization(std::string text) { return Error(Kind::Canonicalization, std::move(text)); }
  static Error unknown_key_id(std::string key_id) { return Error(Kind::UnknownKeyId, std::move(key_id)); }
  static Error invalid_signature_encoding(std::string text) {
    return Error(Kind::InvalidSignatureEncoding, std::move(text));
  }
  static Error internal(std::string json_error_text) { return Error(Kind::Internal, std::move(json_error_text)); }
  static Error unsupported_schema_version(std::string version) {
    return Error(Kind::UnsupportedSchemaVersion, std::move(version));
  }
  static Error hybrid_required() { return Error(Kind::HybridRequired, {}); }
  static Error hybrid_verify_failed(std::string text) { return Error(Kind::HybridVerifyFailed, std::move(text)); }

  Kind kind() const { return kind_; }
  // The kind's payload (text, key id or version); empty for the kinds without one.
  const std::string& text() const { return text_; }

  // The display text.
  std::string to_string() const;
  // "verify_signature_mismatch", "verify_canonicalization_internal", ...
  std::string_view kind_code() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace dadur_persist::verify
