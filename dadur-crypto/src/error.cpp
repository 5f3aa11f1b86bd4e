#include "dadur-crypto/src/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "base/src/debug_quote.hpp"

namespace dadur_crypto {

CryptoError CryptoError::with_text(Kind kind, std::string text) {
  CryptoError e(kind);
  e.text_ = std::move(text);
  return e;
}

CryptoError CryptoError::invalid_signature(std::string reason) {
  return with_text(Kind::InvalidSignature, std::move(reason));
}

CryptoError CryptoError::verification_failed() { return CryptoError(Kind::VerificationFailed); }

CryptoError CryptoError::classical_verification_failed(ClassicalAlgorithm algorithm) {
  CryptoError e(Kind::ClassicalVerificationFailed);
  e.classical_ = algorithm;
  return e;
}

CryptoError CryptoError::pqc_verification_failed(PqcAlgorithm algorithm) {
  CryptoError e(Kind::PqcVerificationFailed);
  e.pqc_ = algorithm;
  return e;
}

CryptoError CryptoError::invalid_public_key(std::string reason) {
  return with_text(Kind::InvalidPublicKey, std::move(reason));
}

CryptoError CryptoError::invalid_private_key(std::string reason) {
  return with_text(Kind::InvalidPrivateKey, std::move(reason));
}

CryptoError CryptoError::key_generation_failed(std::string reason) {
  return with_text(Kind::KeyGenerationFailed, std::move(reason));
}

CryptoError CryptoError::signing_failed(std::string reason) {
  return with_text(Kind::SigningFailed, std::move(reason));
}

CryptoError CryptoError::unsupported_algorithm(std::string algorithm) {
  return with_text(Kind::UnsupportedAlgorithm, std::move(algorithm));
}

CryptoError CryptoError::insufficient_pqc_security(PqcAlgorithm algorithm) {
  CryptoError e(Kind::InsufficientPqcSecurity);
  e.pqc_ = algorithm;
  return e;
}

CryptoError CryptoError::crypto_kind_mismatch(CryptoKind expected, CryptoKind actual) {
  CryptoError e(Kind::CryptoKindMismatch);
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

CryptoError CryptoError::missing_signature_component(std::string component) {
  return with_text(Kind::MissingSignatureComponent, std::move(component));
}

CryptoError CryptoError::serialization_error(std::string text) {
  return with_text(Kind::SerializationError, std::move(text));
}

CryptoError CryptoError::aes_gcm(std::string_view operation, std::string reason) {
  CryptoError e = with_text(Kind::AesGcm, std::move(reason));
  e.operation_ = operation;
  return e;
}

CryptoError CryptoError::kdf_parameter(std::string text) { return with_text(Kind::KdfParameter, std::move(text)); }

CryptoError CryptoError::xchacha(std::string_view operation, std::string reason) {
  CryptoError e = with_text(Kind::Xchacha, std::move(reason));
  e.operation_ = operation;
  return e;
}

CryptoError CryptoError::hpke(std::string_view operation, std::string reason) {
  CryptoError e = with_text(Kind::Hpke, std::move(reason));
  e.operation_ = operation;
  return e;
}

CryptoError CryptoError::rng_health_check_failed(std::string text) {
  return with_text(Kind::RngHealthCheckFailed, std::move(text));
}

std::string format_crypto_kind(const CryptoKind& kind) { return fmt::format("[{}]", fmt::join(kind, ", ")); }

std::string CryptoError::to_string() const {
  switch (kind_) {
    case Kind::InvalidSignature:
      return fmt::format("Invalid signature: {}", text_);
    case Kind::VerificationFailed:
      return "Signature verification failed";
    case Kind::ClassicalVerificationFailed:
      return fmt::format("Classical signature verification failed: {}", dadur_crypto::to_string(classical_));
    case Kind::PqcVerificationFailed:
      return fmt::format("PQC signature verification failed: {}", dadur_crypto::to_string(pqc_));
    case Kind::InvalidPublicKey:
      return fmt::format("Invalid public key: {}", text_);
    case Kind::InvalidPrivateKey:
      return fmt::format("Invalid private key: {}", text_);
    case Kind::KeyGenerationFailed:
      return fmt::format("Key generation failed: {}", text_);
    case Kind::SigningFailed:
      return fmt::format("Signing failed: {}", text_);
    case Kind::UnsupportedAlgorithm:
      return fmt::format("Algorithm not supported: {}", text_);
    case Kind::InsufficientPqcSecurity:
      return fmt::format("PQC algorithm {} does not meet minimum requirement (ML-DSA-65+)",
                         dadur_crypto::to_string(pqc_));
    case Kind::CryptoKindMismatch:
      return fmt::format("Crypto kind mismatch: expected {}, got {}", format_crypto_kind(expected_),
                         format_crypto_kind(actual_));
    case Kind::MissingSignatureComponent:
      return fmt::format("Missing {} signature in hybrid mode", text_);
    case Kind::SerializationError:
      return fmt::format("Serialization error: {}", text_);
    case Kind::AesGcm:
      return fmt::format("AES-256-GCM {} failed: {}", operation_, text_);
    case Kind::KdfParameter:
      return fmt::format("KDF parameter error: {}", text_);
    case Kind::Xchacha:
      return fmt::format("XChaCha20-Poly1305 {} failed: {}", operation_, text_);
    case Kind::Hpke:
      return fmt::format("HPKE {} failed: {}", operation_, text_);
    case Kind::RngHealthCheckFailed:
      return fmt::format("RNG health-check failed: {}", text_);
  }
  return {};
}

std::string CryptoError::debug_string() const {
  const std::string_view name = dadur_crypto::to_string(kind_);
  auto quoted = [](std::string_view s) { return dadur_base::debug_quote(s); };
  switch (kind_) {
    case Kind::VerificationFailed:
      return std::string(name);
    case Kind::InvalidSignature:
    case Kind::InvalidPublicKey:
    case Kind::InvalidPrivateKey:
    case Kind::KeyGenerationFailed:
    case Kind::SigningFailed:
      return fmt::format("{} {{ reason: {} }}", name, quoted(text_));
    case Kind::UnsupportedAlgorithm:
      return fmt::format("{} {{ algorithm: {} }}", name, quoted(text_));
    case Kind::MissingSignatureComponent:
      return fmt::format("{} {{ component: {} }}", name, quoted(text_));
    case Kind::ClassicalVerificationFailed:
      return fmt::format("{} {{ algorithm: {} }}", name, dadur_crypto::to_string(classical_));
    case Kind::PqcVerificationFailed:
    case Kind::InsufficientPqcSecurity:
      return fmt::format("{} {{ algorithm: {} }}", name, dadur_crypto::to_string(pqc_));
    case Kind::CryptoKindMismatch:
      return fmt::format("{} {{ expected: {}, actual: {} }}", name, format_crypto_kind(expected_),
                         format_crypto_kind(actual_));
    case Kind::SerializationError:
    case Kind::KdfParameter:
    case Kind::RngHealthCheckFailed:
      return fmt::format("{}({})", name, quoted(text_));
    case Kind::AesGcm:
    case Kind::Xchacha:
    case Kind::Hpke:
      return fmt::format("{} {{ operation: {}, reason: {} }}", name, quoted(operation_), quoted(text_));
  }
  return std::string(name);
}

std::string_view to_string(CryptoError::Kind kind) {
  using K = CryptoError::Kind;
  switch (kind) {
    case K::InvalidSignature:
      return "InvalidSignature";
    case K::VerificationFailed:
      return "VerificationFailed";
    case K::ClassicalVerificationFailed:
      return "ClassicalVerificationFailed";
    case K::PqcVerificationFailed:
      return "PqcVerificationFailed";
    case K::InvalidPublicKey:
      return "InvalidPublicKey";
    case K::InvalidPrivateKey:
      return "InvalidPrivateKey";
    case K::KeyGenerationFailed:
      return "KeyGenerationFailed";
    case K::SigningFailed:
      return "SigningFailed";
    case K::UnsupportedAlgorithm:
      return "UnsupportedAlgorithm";
    case K::InsufficientPqcSecurity:
      return "InsufficientPqcSecurity";
    case K::CryptoKindMismatch:
      return "CryptoKindMismatch";
    case K::MissingSignatureComponent:
      return "MissingSignatureComponent";
    case K::SerializationError:
      return "SerializationError";
    case K::AesGcm:
      return "AesGcm";
    case K::KdfParameter:
      return "KdfParameter";
    case K::Xchacha:
      return "Xchacha";
    case K::Hpke:
      return "Hpke";
    case K::RngHealthCheckFailed:
      return "RngHealthCheckFailed";
  }
  return "?";
}

}  // namespace dadur_crypto
