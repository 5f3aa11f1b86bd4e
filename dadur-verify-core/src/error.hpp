// VerifyError: the one error type of the verification core's identities, canonicaliser, outbox,
// locale, skill-import and operational checks.
//
// Nearly every failure is an IntegrityError whose message names the failing step; a failure of
// the cryptographic layer passed up unchanged is a CryptoError, and a keyring failure passed up
// unchanged is a KeyringError. (The identities render keyring failures into an IntegrityError
// message instead, see federation_identity.hpp.)
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "dadur-crypto/src/error.hpp"
#include "dadur-keyring/src/error.hpp"

namespace dadur_verify_core {

class VerifyError {
 public:
  enum class Kind : std::uint8_t { IntegrityError, CryptoError, KeyringError };

  static VerifyError integrity(std::string message) { return VerifyError(std::move(message)); }
  static VerifyError crypto(dadur_crypto::CryptoError error) { return VerifyError(std::move(error)); }
  static VerifyError keyring(dadur_keyring::KeyringError error) { return VerifyError(std::move(error)); }

  // A CryptoError converts into the CryptoError variant unchanged.
  VerifyError(dadur_crypto::CryptoError error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // The IntegrityError's message; empty for the other variants.
  const std::string& message() const;

  // The wrapped lower error, the error's source: none for an IntegrityError.
  const dadur_crypto::CryptoError* crypto_error() const { return std::get_if<dadur_crypto::CryptoError>(&v_); }
  const dadur_keyring::KeyringError* keyring_error() const { return std::get_if<dadur_keyring::KeyringError>(&v_); }
  bool has_source() const { return kind() != Kind::IntegrityError; }

  // "Integrity check error: {}", "Crypto error: {}" or "Keyring error: {}".
  std::string to_string() const;
  // IntegrityError { message: "..." }, CryptoError(<inner debug form>), KeyringError(<inner>).
  std::string debug_string() const;

  bool operator==(const VerifyError&) const = default;

 private:
  explicit VerifyError(std::string message) : v_(std::move(message)) {}
  explicit VerifyError(dadur_keyring::KeyringError error) : v_(std::move(error)) {}

  std::variant<std::string, dadur_crypto::CryptoError, dadur_keyring::KeyringError> v_;
};

}  // namespace dadur_verify_core
