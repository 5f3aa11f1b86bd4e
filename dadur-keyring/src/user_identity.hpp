// The HardwareSigner of a user identity, built from its configured backend: a PKCS#11 token
// key, an Ed25519 seed sealed in platform blob storage, or the file-backed software signer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "dadur-keyring/src/pkcs11.hpp"
#include "dadur-keyring/src/signer.hpp"

namespace dadur_keyring {

struct PlatformSealed {};
struct Pkcs11Token {
  Pkcs11Config config;
};
struct SoftwareKey {};
using SigningBackend = std::variant<PlatformSealed, Pkcs11Token, SoftwareKey>;

struct UserIdentityConfig {
  std::string alias;
  std::filesystem::path storage_dir;  // used by the sealed backend
  SigningBackend backend;
};

// Decided by the backend alone; a failing backend's error is returned, never another backend.
std::expected<std::unique_ptr<HardwareSigner>, KeyringError> get_user_identity_signer(const UserIdentityConfig& config);

}  // namespace dadur_keyring
