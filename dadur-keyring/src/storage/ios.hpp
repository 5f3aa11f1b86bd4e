// SecureEnclaveSecureBlobStorage: blobs sealed by ECIES to a P-256 wrapper key that the Secure
// Enclave holds (or the keychain, when the process may not use the Secure Enclave), tagged
// "{alias}_blob_ecies_wrapper". Blob files have the software store's names; there is no master
// key file. The store holds no key material and looks the wrapper key up for every operation.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "dadur-keyring/src/storage/storage.hpp"

namespace dadur_keyring::platform::security {
class Platform;
class PrivateKey;
}  // namespace dadur_keyring::platform::security

namespace dadur_keyring::storage::ios {

class SecureEnclaveSecureBlobStorage final : public SecureBlobStorage {
 public:
  // Creates the directory and makes sure the wrapper key exists (creating it at first use).
  static std::expected<std::unique_ptr<SecureEnclaveSecureBlobStorage>, KeyringError> create(
      std::string alias, std::filesystem::path storage_dir, std::shared_ptr<const platform::security::Platform> platform);

  std::expected<void, KeyringError> store(std::string_view key_id, ByteView data) const override;
  std::expected<bool, KeyringError> store_new(std::string_view key_id, ByteView data) const override;
  std::expected<SecretBytes, KeyringError> load(std::string_view key_id) const override;
  bool exists(std::string_view key_id) const override;
  std::expected<void, KeyringError> remove(std::string_view key_id) const override;
  std::expected<std::vector<std::string>, KeyringError> list_keys() const override;
  // True only for the object whose construction created the wrapper key in the Secure Enclave.
  bool is_hardware_backed() const override { return hardware_backed_; }
  std::string diagnostics() const override;

  std::filesystem::path blob_path(std::string_view key_id) const;
  const std::string& wrapper_key_tag() const { return wrapper_key_tag_; }

 private:
  SecureEnclaveSecureBlobStorage(std::string alias, std::filesystem::path storage_dir,
                                 std::shared_ptr<const platform::security::Platform> platform);

  std::expected<void, KeyringError> ensure_wrapper_key();
  std::expected<platform::security::PrivateKey, KeyringError> query_wrapper_private_key() const;
  std::expected<void, KeyringError> generate_wrapper_key_inner(bool use_secure_enclave) const;
  std::expected<Bytes, KeyringError> seal(ByteView data) const;

  std::string alias_;
  std::filesystem::path storage_dir_;
  std::string wrapper_key_tag_;
  bool hardware_backed_ = false;
  std::shared_ptr<const platform::security::Platform> platform_;
};

}  // namespace dadur_keyring::storage::ios
