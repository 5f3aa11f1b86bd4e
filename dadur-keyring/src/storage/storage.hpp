// Secure blob storage: small secrets (signing seeds, the transport identity key) kept as named,
// sealed blobs. One store object serves one alias in one directory and holds any number of
// blobs, each under a key id.
//
// Two implementations: SoftwareSecureBlobStorage (here), which seals each blob with AES-256-GCM
// under a key derived from a 32-byte master key kept beside the blobs, and the Secure Enclave
// store (storage/ios.hpp), which seals with a platform key. create_platform_storage picks the
// best one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"
#include "base/src/secret_array.hpp"
#include "dadur-keyring/src/error.hpp"

namespace dadur_keyring::storage {

using dadur_base::Bytes;
using dadur_base::ByteView;
using dadur_base::SecretBytes;

// All operations are synchronous and may block on files or the platform's key facility; every
// operation is const and may run on several threads at once.
class SecureBlobStorage {
 public:
  virtual ~SecureBlobStorage() = default;

  // Stores `data` under `key_id`, replacing any blob of that key id.
  virtual std::expected<void, KeyringError> store(std::string_view key_id, ByteView data) const = 0;
  // First creation: stores `data` only when no blob of `key_id` exists. Returns false, leaving
  // the existing blob untouched, when one does (another process may have created it meanwhile).
  virtual std::expected<bool, KeyringError> store_new(std::string_view key_id, ByteView data) const = 0;
  // The stored bytes; KeyNotFound carrying the key id when there is no blob.
  virtual std::expected<SecretBytes, KeyringError> load(std::string_view key_id) const = 0;
  // Whether a blob of `key_id` is stored. Where the store can tell (the software store), a file
  // that another key id's blob occupies under the same file name does not count.
  virtual bool exists(std::string_view key_id) const = 0;
  // Deletes the blob; nothing to delete is success. Where the store can tell, a file that does
  // not open under `key_id` (another key id's blob under the same file name) is left in place
  // and the answer is KeyNotFound.
  virtual std::expected<void, KeyringError> remove(std::string_view key_id) const = 0;
  // The key ids of this alias's blobs, in the directory's order.
  virtual std::expected<std::vector<std::string>, KeyringError> list_keys() const = 0;
  virtual bool is_hardware_backed() const = 0;
  virtual std::string diagnostics() const = 0;
};

// Blobs sealed with AES-256-GCM under HKDF-SHA256(master key, salt "DADUR-blob-storage-v1",
// info = key id). Files in the storage directory, for alias A:
//   A.master.key       the 32-byte master key (mode 0600)
//   A.{key id}.blob    nonce (12) || ciphertext || tag (16), mode 0600; in the key id the nine
//                      characters / \ : * ? " < > | become "_"
// Two key ids that map to one file never act on each other's blob: a store over an existing
// blob that does not open under the new key id is refused, and exists and remove count only a
// blob that opens under the key id asked for.
class SoftwareSecureBlobStorage final : public SecureBlobStorage {
 public:
  static std::expected<std::unique_ptr<SoftwareSecureBlobStorage>, KeyringError> create(
      std::string alias, std::filesystem::path storage_dir);

  std::expected<void, KeyringError> store(std::string_view key_id, ByteView data) const override;
  std::expected<bool, KeyringError> store_new(std::string_view key_id, ByteView data) const override;
  std::expected<SecretBytes, KeyringError> load(std::string_view key_id) const override;
  bool exists(std::string_view key_id) const override;
  std::expected<void, KeyringError> remove(std::string_view key_id) const override;
  std::expected<std::vector<std::string>, KeyringError> list_keys() const override;
  bool is_hardware_backed() const override { return false; }
  std::string diagnostics() const override;

  std::filesystem::path blob_path(std::string_view key_id) const;
  // A copy of the master key: the cached one, else the key file's, else a new one (created
  // without ever replacing a key file another process wrote meanwhile).
  std::expected<dadur_base::SecretArray<32>, KeyringError> ensure_master_key() const;
  // True when the master key file was read and cached, false when there is none.
  std::expected<bool, KeyringError> try_load_master_key() const;
  std::expected<void, KeyringError> init_with_random_key() const;
  void init_with_master_key(std::span<const std::uint8_t, 32> key) const;

 private:
  SoftwareSecureBlobStorage(std::string alias, std::filesystem::path storage_dir)
      : alias_(std::move(alias)), storage_dir_(std::move(storage_dir)) {}

  std::filesystem::path master_key_path() const;
  // The AES-256-GCM key of one key id's blobs, derived from the master key.
  std::expected<dadur_base::SecretArray<32>, KeyringError> blob_key(std::string_view key_id) const;
  std::expected<Bytes, KeyringError> seal(std::string_view key_id, ByteView data) const;
  std::expected<SecretBytes, KeyringError> open(std::string_view key_id, ByteView file) const;
  // Whether the file at `path` holds a blob that opens under `key_id`; false when there is no
  // file. Never creates a master key: without one on file nothing can open.
  std::expected<bool, KeyringError> holds_blob_of(std::string_view key_id, const std::filesystem::path& path) const;

  std::string alias_;
  std::filesystem::path storage_dir_;
  mutable std::shared_mutex key_lock_;
  mutable std::optional<dadur_base::SecretArray<32>> master_key_;
  mutable std::mutex establish_lock_;  // serialises first-use key establishment
  mutable std::mutex store_lock_;      // serialises replacing stores within this object
};

// The best store for an alias and directory: the Secure Enclave store where a platform is
// installed and the store can be built, else the software store.
std::expected<std::unique_ptr<SecureBlobStorage>, KeyringError> create_platform_storage(
    std::string_view alias, const std::filesystem::path& storage_dir);

}  // namespace dadur_keyring::storage
