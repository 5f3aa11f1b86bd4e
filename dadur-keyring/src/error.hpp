// The keyring's single error type: signers, blob storages, factories, the transport identity
// keystore and the user identity signer all report a KeyringError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dadur_keyring {

class KeyringError {
 public:
  // Declaration order is the ordinal.
  enum class Kind : std::uint8_t {
    NoPlatformSupport,
    HardwareNotAvailable,
    KeyNotFound,
    KeyAlreadyExists,
    KeyGenerationFailed,
    SigningFailed,
    AttestationFailed,
    AuthenticationRequired,
    AuthenticationFailed,
    HardwareError,
    PlatformError,
    SerializationError,
    InvalidConfiguration,
    NotSupported,
    InitializationFailed,
    InvalidKey,
    StorageFailed,
    OperationFailed,
  };

  static KeyringError no_platform_support() { return {Kind::NoPlatformSupport, {}}; }
  static KeyringError hardware_not_available(std::string reason) { return {Kind::HardwareNotAvailable, std::move(reason)}; }
  static KeyringError key_not_found(std::string alias) { return {Kind::KeyNotFound, std::move(alias)}; }
  static KeyringError key_already_exists(std::string alias) { return {Kind::KeyAlreadyExists, std::move(alias)}; }
  static KeyringError key_generation_failed(std::string reason) { return {Kind::KeyGenerationFailed, std::move(reason)}; }
  static KeyringError signing_failed(std::string reason) { return {Kind::SigningFailed, std::move(reason)}; }
  static KeyringError attestation_failed(std::string reason) { return {Kind::AttestationFailed, std::move(reason)}; }
  static KeyringError authentication_required() { return {Kind::AuthenticationRequired, {}}; }
  static KeyringError authentication_failed() { return {Kind::AuthenticationFailed, {}}; }
  static KeyringError hardware_error(std::string reason) { return {Kind::HardwareError, std::move(reason)}; }
  static KeyringError platform_error(std::string message) { return {Kind::PlatformError, std::move(message)}; }
  static KeyringError serialization_error(std::string text) { return {Kind::SerializationError, std::move(text)}; }
  static KeyringError invalid_configuration(std::string reason) { return {Kind::InvalidConfiguration, std::move(reason)}; }
  static KeyringError not_supported(std::string operation) { return {Kind::NotSupported, std::move(operation)}; }
  static KeyringError initialization_failed(std::string reason) { return {Kind::InitializationFailed, std::move(reason)}; }
  static KeyringError invalid_key(std::string reason) { return {Kind::InvalidKey, std::move(reason)}; }
  static KeyringError storage_failed(std::string reason) { return {Kind::StorageFailed, std::move(reason)}; }
  static KeyringError operation_failed(std::string reason) { return {Kind::OperationFailed, std::move(reason)}; }

  Kind kind() const { return kind_; }
  // The variant's field (reason, alias, message, operation or the unnamed text); empty for
  // the three variants without one.
  const std::string& text() const { return text_; }

  // The display text, e.g. "Key not found: node-a".
  std::string to_string() const;
  // The developer form for logs, e.g. KeyNotFound { alias: "node-a" }.
  std::string debug_string() const;

  bool operator==(const KeyringError&) const = default;

 private:
  KeyringError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

std::string_view to_string(KeyringError::Kind kind);

}  // namespace dadur_keyring
