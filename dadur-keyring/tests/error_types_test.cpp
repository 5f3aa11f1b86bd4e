#include <gtest/gtest.h>

#include "dadur-keyring/src/error.hpp"
#include "dadur-keyring/src/types.hpp"

using dadur_keyring::KeyringError;

TEST(KeyringError, DisplayTexts) {
  const std::pair<KeyringError, std::string> cases[] = {
      {KeyringError::no_platform_support(), "No hardware security module available on this platform"},
      {KeyringError::hardware_not_available("r"), "Hardware not available: r"},
      {KeyringError::key_not_found("node-a"), "Key not found: node-a"},
      {KeyringError::key_already_exists("a"), "Key already exists: a"},
      {KeyringError::key_generation_failed("r"), "Key generation failed: r"},
      {KeyringError::signing_failed("r"), "Signing failed: r"},
      {KeyringError::attestation_failed("r"), "Attestation failed: r"},
      {KeyringError::authentication_required(), "User authentication required"},
      {KeyringError::authentication_failed(), "User authentication failed"},
      {KeyringError::hardware_error("r"), "Hardware security error: r"},
      {KeyringError::platform_error("m"), "Platform error: m"},
      {KeyringError::serialization_error("t"), "Serialization error: t"},
      {KeyringError::invalid_configuration("r"), "Invalid configuration: r"},
      {KeyringError::not_supported("generate_key"), "Operation not supported: generate_key"},
      {KeyringError::initialization_failed("r"), "Initialization failed: r"},
      {KeyringError::invalid_key(""), "Invalid key: "},
      {KeyringError::storage_failed("r"), "Storage failed: r"},
      {KeyringError::operation_failed("r"), "Operation failed: r"},
  };
  int ordinal = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(static_cast<int>(error.kind()), ordinal++);
  }
}

TEST(KeyringError, DebugForms) {
  EXPECT_EQ(KeyringError::key_not_found("node-a").debug_string(), "KeyNotFound { alias: \"node-a\" }");
  EXPECT_EQ(KeyringError::platform_error("x\"y").debug_string(), "PlatformError { message: \"x\\\"y\" }");
  EXPECT_EQ(KeyringError::serialization_error("bad").debug_string(), "SerializationError(\"bad\")");
  EXPECT_EQ(KeyringError::authentication_required().debug_string(), "AuthenticationRequired");
}

TEST(KeyringTypes, TextForms) {
  using namespace dadur_keyring;
  EXPECT_EQ(to_string(HardwareType::AndroidKeystore), "AndroidKeystore");
  EXPECT_EQ(to_string(HardwareType::SoftwareOnly), "SoftwareOnly");
  EXPECT_EQ(static_cast<int>(HardwareType::SoftwareOnly), 7);
  EXPECT_EQ(to_string(HardwareType::ExternalSecureElement), "ExternalSecureElement");
  EXPECT_EQ(to_string(ClassicalAlgorithm::EcdsaP384), "EcdsaP384");
  EXPECT_EQ(to_string(StorageDescriptor{StorageHardware{HardwareType::MacOsSecureEnclave, std::nullopt}}),
            "Hardware { hardware_type: MacOsSecureEnclave, blob_path: None }");
  EXPECT_EQ(to_string(StorageDescriptor{StorageHardware{HardwareType::YubiHsm, "/k/b"}}),
            "Hardware { hardware_type: YubiHsm, blob_path: Some(\"/k/b\") }");
  EXPECT_EQ(to_string(StorageDescriptor{StorageSoftwareFile{"/k/alice.p256.key"}}),
            "SoftwareFile { path: \"/k/alice.p256.key\" }");
  EXPECT_EQ(to_string(StorageDescriptor{StorageSoftwareOsKeyring{"secret-service", KeyringScope::User}}),
            "SoftwareOsKeyring { backend: \"secret-service\", scope: User }");
  EXPECT_EQ(to_string(StorageDescriptor{StorageInMemory{}}), "InMemory");
}
