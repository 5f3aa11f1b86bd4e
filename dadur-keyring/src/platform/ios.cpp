#include "dadur-keyring/src/platform/ios.hpp"

#include "dadur-keyring/src/platform/security.hpp"

namespace dadur_keyring::platform::ios {

SecureEnclaveSigner::SecureEnclaveSigner(std::string alias, std::shared_ptr<const security::Platform> platform)
    : alias_(std::move(alias)), platform_(std::move(platform)) {}

std::expected<security::PrivateKey, KeyringError> SecureEnclaveSigner::query_private_key() const {
  auto key = platform_->copy_matching_private_key(dadur_base::as_bytes(alias_));
  if (!key) return std::unexpected(KeyringError::key_not_found(alias_));
  return std::move(*key);
}

std::expected<Bytes, KeyringError> SecureEnclaveSigner::public_key() const {
  auto key = query_private_key();
  if (!key) return std::unexpected(key.error());
  auto pub = platform_->copy_public_key(*key);
  if (!pub) return std::unexpected(KeyringError::hardware_error("Failed to extract public key from Secure Enclave key"));
  auto bytes = platform_->copy_external_representation(*pub);
  if (!bytes) return std::unexpected(KeyringError::hardware_error("Failed to get external representation of public key"));
  return std::move(*bytes);
}

std::expected<Bytes, KeyringError> SecureEnclaveSigner::sign(ByteView data) const {
  auto key = query_private_key();
  if (!key) return std::unexpected(key.error());
  auto sig = platform_->create_signature(*key, data);
  if (!sig) return std::unexpected(KeyringError::signing_failed("Secure Enclave signing failed: " + sig.error().to_string()));
  return std::move(*sig);
}

std::expected<PlatformAttestation, KeyringError> SecureEnclaveSigner::attestation() const {
  return IosAttestation{true, std::nullopt, std::nullopt};
}

std::expected<void, KeyringError> SecureEnclaveSigner::generate_key(const KeyGenParams&) const {
  // A second permanent key under one tag would leave later lookups to pick either key.
  if (query_private_key()) return std::unexpected(KeyringError::key_already_exists(alias_));
  auto access = platform_->create_access_control(security::Accessibility::WhenUnlockedThisDeviceOnly,
                                                 security::kSecAccessControlPrivateKeyUsage);
  if (!access)
    return std::unexpected(
        KeyringError::key_generation_failed("Failed to create access control: " + access.error().to_string()));
  auto created =
      platform_->create_random_key(dadur_base::as_bytes(alias_), security::Token::SecureEnclave, *access);
  if (!created) {
    if (created.error().status == security::errSecDuplicateItem)
      return std::unexpected(KeyringError::key_already_exists(alias_));
    return std::unexpected(
        KeyringError::key_generation_failed("SecKeyCreateRandomKey failed: " + created.error().to_string()));
  }
  return {};
}

std::expected<bool, KeyringError> SecureEnclaveSigner::key_exists(std::string_view) const {
  return query_private_key().has_value();
}

std::expected<void, KeyringError> SecureEnclaveSigner::delete_key(std::string_view alias) const {
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  if (platform_->delete_keys(dadur_base::as_bytes(alias_)) != security::errSecSuccess)
    return std::unexpected(KeyringError::key_not_found(alias_));
  return {};
}

}  // namespace dadur_keyring::platform::ios
