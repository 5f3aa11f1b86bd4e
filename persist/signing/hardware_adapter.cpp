#include "persist/signing/hardware_adapter.hpp"

namespace dadur_persist::signing {

using dadur_keyring::KeyringError;

std::expected<Bytes, KeyringError> LocalSignerHardwareAdapter::public_key() const {
  const auto& key = signer_->public_key();
  return Bytes(key.begin(), key.end());
}

std::expected<Bytes, KeyringError> LocalSignerHardwareAdapter::sign(ByteView data) const {
  auto signature = signer_->sign_ed25519_async(data);
  if (!signature) return std::unexpected(KeyringError::signing_failed("local-signer adapter: " + signature.error().to_string()));
  return std::move(*signature);
}

std::expected<dadur_keyring::PlatformAttestation, KeyringError> LocalSignerHardwareAdapter::attestation() const {
  return std::unexpected(KeyringError::not_supported("attestation (not supported by the local-signer adapter)"));
}

std::expected<void, KeyringError> LocalSignerHardwareAdapter::generate_key(const dadur_keyring::KeyGenParams&) const {
  return std::unexpected(KeyringError::not_supported("generate_key (not supported by the local-signer adapter)"));
}

std::expected<bool, KeyringError> LocalSignerHardwareAdapter::key_exists(std::string_view) const {
  return std::unexpected(KeyringError::not_supported("key_exists (not supported by the local-signer adapter)"));
}

std::expected<void, KeyringError> LocalSignerHardwareAdapter::delete_key(std::string_view) const {
  return std::unexpected(KeyringError::not_supported("delete_key (not supported by the local-signer adapter)"));
}

}  // namespace dadur_persist::signing
