#include "dadur-verify-core/src/error.hpp"

#include "base/src/debug_quote.hpp"

namespace dadur_verify_core {

const std::string& VerifyError::message() const {
  static const std::string empty;
  const auto* m = std::get_if<std::string>(&v_);
  return m ? *m : empty;
}

std::string VerifyError::to_string() const {
  switch (kind()) {
    case Kind::IntegrityError: return "Integrity check error: " + std::get<std::string>(v_);
    case Kind::CryptoError: return "Crypto error: " + std::get<dadur_crypto::CryptoError>(v_).to_string();
    case Kind::KeyringError: return "Keyring error: " + std::get<dadur_keyring::KeyringError>(v_).to_string();
  }
  return {};
}

std::string VerifyError::debug_string() const {
  switch (kind()) {
    case Kind::IntegrityError:
      return "IntegrityError { message: " + dadur_base::debug_quote(std::get<std::string>(v_)) + " }";
    case Kind::CryptoError: return "CryptoError(" + std::get<dadur_crypto::CryptoError>(v_).debug_string() + ")";
    case Kind::KeyringError: return "KeyringError(" + std::get<dadur_keyring::KeyringError>(v_).debug_string() + ")";
  }
  return {};
}

}  // namespace dadur_verify_core
