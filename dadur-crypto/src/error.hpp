// CryptoError: the error every primitive of dadur_crypto returns.
//
// One closed set of variants, each with a fixed English display text (to_string) and a
// developer form for logs (debug_string). A verifier returns an error only for malformed input;
// a well-formed signature that does not verify is a plain `false`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dadur-crypto/src/types.hpp"

namespace dadur_crypto {

class CryptoError {
 public:
  // The variants in declaration order.
  enum class Kind : std::uint8_t {
    InvalidSignature,             // reason           "Invalid signature: {}"
    VerificationFailed,           //                  "Signature verification failed"
    ClassicalVerificationFailed,  // algorithm        "Classical signature verification failed: {}"
    PqcVerificationFailed,        // algorithm        "PQC signature verification failed: {}"
    InvalidPublicKey,             // reason           "Invalid public key: {}"
    InvalidPrivateKey,            // reason           "Invalid private key: {}"
    KeyGenerationFailed,          // reason           "Key generation failed: {}"
    SigningFailed,                // reason           "Signing failed: {}"
    UnsupportedAlgorithm,         // algorithm text   "Algorithm not supported: {}"
    InsufficientPqcSecurity,      // algorithm        "PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)"
    CryptoKindMismatch,           // expected, actual "Crypto kind mismatch: expected {}, got {}"
    MissingSignatureComponent,    // component        "Missing {} signature in hybrid mode"
    SerializationError,           // text             "Serialization error: {}"
    AesGcm,                       // operation, reason "AES-256-GCM {} failed: {}"
    KdfParameter,                 // text             "KDF parameter error: {}"
    Xchacha,                      // operation, reason "XChaCha20-Poly1305 {} failed: {}"
    Hpke,                         // operation, reason "HPKE {} failed: {}"
    RngHealthCheckFailed,         // text             "RNG health-check failed: {}"
  };

  static CryptoError invalid_signature(std::string reason);
  static CryptoError verification_failed();
  static CryptoError classical_verification_failed(ClassicalAlgorithm algorithm);
  static CryptoError pqc_verification_failed(PqcAlgorithm algorithm);
  static CryptoError invalid_public_key(std::string reason);
  static CryptoError invalid_private_key(std::string reason);
  static CryptoError key_generation_failed(std::string reason);
  static CryptoError signing_failed(std::string reason);
  static CryptoError unsupported_algorithm(std::string algorithm);
  static CryptoError insufficient_pqc_security(PqcAlgorithm algorithm);
  static CryptoError crypto_kind_mismatch(CryptoKind expected, CryptoKind actual);
  static CryptoError missing_signature_component(std::string component);
  static CryptoError serialization_error(std::string text);
  // `operation` is a static text naming the step, such as "encrypt" or "decrypt".
  static CryptoError aes_gcm(std::string_view operation, std::string reason);
  static CryptoError kdf_parameter(std::string text);
  static CryptoError xchacha(std::string_view operation, std::string reason);
  static CryptoError hpke(std::string_view operation, std::string reason);
  static CryptoError rng_health_check_failed(std::string text);

  Kind kind() const { return kind_; }

  // The variant's text field: `reason`, the unsupported algorithm's text, `component`, or the
  // unnamed text; empty for variants without one.
  const std::string& text() const { return text_; }
  // `operation` of AesGcm, Xchacha and Hpke; empty otherwise.
  std::string_view operation() const { return operation_; }
  // `algorithm` of ClassicalVerificationFailed.
  ClassicalAlgorithm classical_algorithm() const { return classical_; }
  // `algorithm` of PqcVerificationFailed and InsufficientPqcSecurity.
  PqcAlgorithm pqc_algorithm() const { return pqc_; }
  // `expected` and `actual` of CryptoKindMismatch.
  const CryptoKind& expected_kind() const { return expected_; }
  const CryptoKind& actual_kind() const { return actual_; }

  // The display text, e.g. "Invalid public key: Ed25519 public key must be 32 bytes, got 33".
  std::string to_string() const;
  // The developer form, e.g. `InvalidSignature { reason: "..." }`. For logs only.
  std::string debug_string() const;

  bool operator==(const CryptoError&) const = default;

 private:
  explicit CryptoError(Kind kind) : kind_(kind) {}
  static CryptoError with_text(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string_view operation_;
  ClassicalAlgorithm classical_ = ClassicalAlgorithm::Ed25519;
  PqcAlgorithm pqc_ = PqcAlgorithm::MlDsa65;
  CryptoKind expected_{};
  CryptoKind actual_{};
};

// The name of a variant ("InvalidSignature", ...).
std::string_view to_string(CryptoError::Kind kind);

// A crypto kind shown as its four decimal bytes: "[75, 65, 86, 49]".
std::string format_crypto_kind(const CryptoKind& kind);

}  // namespace dadur_crypto
