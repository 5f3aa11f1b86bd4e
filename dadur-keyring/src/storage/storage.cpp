#include "dadur-keyring/src/storage/storage.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"
#include "dadur-crypto/src/aes_gcm.hpp"
#include "dadur-crypto/src/kdf.hpp"
#include "dadur-crypto/src/random.hpp"
#include "dadur-keyring/src/file_names.hpp"
#include "dadur-keyring/src/platform/security.hpp"
#include "dadur-keyring/src/storage/blob_files.hpp"
#include "dadur-keyring/src/storage/ios.hpp"

namespace dadur_keyring::storage {
namespace {

namespace logging = dadur_base::log;
namespace secret_file = dadur_base::secret_file;
constexpr std::string_view kTarget = "dadur_keyring::storage";
constexpr std::string_view kSalt = "DADUR-blob-storage-v1";
constexpr std::size_t kNonceSize = dadur_crypto::aes_gcm::NONCE_LEN;
using MasterKey = dadur_base::SecretArray<32>;

}  // namespace

std::expected<std::unique_ptr<SoftwareSecureBlobStorage>, KeyringError> SoftwareSecureBlobStorage::create(
    std::string alias, std::filesystem::path storage_dir) {
  if (auto ok = check_alias_for_file_name(alias); !ok) return std::unexpected(ok.error());
  if (auto ok = blob_files::create_storage_dir(storage_dir); !ok) return std::unexpected(ok.error());
  logging::info(kTarget, "SoftwareSecureBlobStorage initialized", {{"alias", alias}, {"storage_dir", storage_dir.string()}});
  return std::unique_ptr<SoftwareSecureBlobStorage>(new SoftwareSecureBlobStorage(std::move(alias), std::move(storage_dir)));
}

std::filesystem::path SoftwareSecureBlobStorage::blob_path(std::string_view key_id) const {
  return blob_files::blob_path(storage_dir_, alias_, key_id);
}

std::filesystem::path SoftwareSecureBlobStorage::master_key_path() const {
  return storage_dir_ / fmt::format("{}.master.key", alias_);
}

void SoftwareSecureBlobStorage::init_with_master_key(std::span<const std::uint8_t, 32> key) const {
  std::unique_lock lock(key_lock_);
  master_key_.emplace(key);
}

std::expected<bool, KeyringError> SoftwareSecureBlobStorage::try_load_master_key() const {
  auto path = master_key_path();
  if (!blob_files::exists(path)) return false;
  auto content = secret_file::read(path);
  if (!content)
    return std::unexpected(
        KeyringError::storage_failed(fmt::format("Failed to read master key: {}", content.error().to_string())));
  if (content->size() != 32)
    return std::unexpected(KeyringError::storage_failed(fmt::format("Invalid master key length: {}", content->size())));
  init_with_master_key(std::span<const std::uint8_t, 32>(content->data(), 32));
  logging::debug(kTarget, "Loaded existing master key");
  return true;
}

std::expected<void, KeyringError> SoftwareSecureBlobStorage::init_with_random_key() const {
  MasterKey key;
  if (auto r = dadur_crypto::random::fill(key.span()); !r)
    return std::unexpected(KeyringError::storage_failed(fmt::format("Failed to write master key: {}", r.error().to_string())));
  auto created = secret_file::create_new(master_key_path(), key);
  if (!created)
    return std::unexpected(
        KeyringError::storage_failed(fmt::format("Failed to write master key: {}", created.error().to_string())));
  if (!*created) {
    // Another process created the key file meanwhile: its key is the one.
    auto loaded = try_load_master_key();
    if (!loaded) return std::unexpected(loaded.error());
    return {};
  }
  init_with_master_key(key.span());
  logging::info(kTarget, "Generated and stored random master key");
  return {};
}

std::expected<MasterKey, KeyringError> SoftwareSecureBlobStorage::ensure_master_key() const {
  {
    std::shared_lock lock(key_lock_);
    if (master_key_) return *master_key_;
  }
  std::lock_guard establish(establish_lock_);
  {
    std::shared_lock lock(key_lock_);
    if (master_key_) return *master_key_;  // a concurrent first user established it
  }
  auto loaded = try_load_master_key();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    if (auto made = init_with_random_key(); !made) return std::unexpected(made.error());
  }
  std::shared_lock lock(key_lock_);
  if (!master_key_)
    return std::unexpected(KeyringError::storage_failed(*loaded ? "Master key not initialized after load"
                                                                : "Master key not initialized after generation"));
  return *master_key_;
}

std::expected<MasterKey, KeyringError> SoftwareSecureBlobStorage::blob_key(std::string_view key_id) const {
  auto master = ensure_master_key();
  if (!master) return std::unexpected(master.error());
  auto key = dadur_crypto::kdf::hkdf_sha256_key32({master->span()}, {dadur_base::as_bytes(kSalt)},
                                                  dadur_base::as_bytes(key_id));
  if (!key) return std::unexpected(KeyringError::storage_failed(fmt::format("Failed to create cipher: {}", key.error().to_string())));
  return std::move(*key);
}

std::expected<Bytes, KeyringError> SoftwareSecureBlobStorage::seal(std::string_view key_id, ByteView data) const {
  auto key = blob_key(key_id);
  if (!key) return std::unexpected(key.error());
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (auto r = dadur_crypto::random::fill(nonce); !r)
    return std::unexpected(KeyringError::storage_failed(fmt::format("Encryption failed: {}", r.error().to_string())));
  auto sealed = dadur_crypto::aes_gcm::encrypt(key->span(), nonce, data);
  if (!sealed)
    return std::unexpected(KeyringError::storage_failed(fmt::format("Encryption failed: {}", sealed.error().to_string())));
  Bytes file(nonce.begin(), nonce.end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  return file;
}

std::expected<SecretBytes, KeyringError> SoftwareSecureBlobStorage::open(std::string_view key_id, ByteView file) const {
  auto key = blob_key(key_id);
  if (!key) return std::unexpected(key.error());
  if (file.size() < kNonceSize) return std::unexpected(KeyringError::storage_failed("Encrypted data too short"));
  auto plain = dadur_crypto::aes_gcm::decrypt(key->span(), file.first<kNonceSize>(), file.subspan(kNonceSize));
  if (!plain)
    return std::unexpected(KeyringError::storage_failed(fmt::format("Decryption failed: {}", plain.error().to_string())));
  return std::move(*plain);
}

std::expected<void, KeyringError> SoftwareSecureBlobStorage::store(std::string_view key_id, ByteView data) const {
  auto file = seal(key_id, data);
  if (!file) return std::unexpected(file.error());
  auto path = blob_path(key_id);
  std::lock_guard lock(store_lock_);
  // Another key id may map to this file name: never overwrite a blob that is not this key id's.
  if (blob_files::exists(path)) {
    auto existing = secret_file::read(path);
    if (!existing || !open(key_id, *existing))
      return std::unexpected(KeyringError::storage_failed(fmt::format(
          "Refusing to replace {}: the blob there does not open under key id {} (another key id maps to the same file)",
          path.string(), dadur_base::debug_quote(key_id))));
  }
  if (auto w = secret_file::replace(path, *file); !w)
    return std::unexpected(blob_files::write_error(w.error(), "Failed to write blob"));
  logging::debug(kTarget, "Stored encrypted blob", {{"key_id", key_id}, {"path", path.string()}});
  return {};
}

std::expected<bool, KeyringError> SoftwareSecureBlobStorage::store_new(std::string_view key_id, ByteView data) const {
  auto file = seal(key_id, data);
  if (!file) return std::unexpected(file.error());
  auto path = blob_path(key_id);
  auto created = secret_file::create_new(path, *file);
  if (!created) return std::unexpected(blob_files::write_error(created.error(), "Failed to write blob"));
  if (*created) logging::debug(kTarget, "Stored encrypted blob", {{"key_id", key_id}, {"path", path.string()}});
  return *created;
}

std::expected<SecretBytes, KeyringError> SoftwareSecureBlobStorage::load(std::string_view key_id) const {
  auto path = blob_path(key_id);
  if (!blob_files::exists(path)) return std::unexpected(KeyringError::key_not_found(std::string(key_id)));
  auto file = secret_file::read(path);
  if (!file)
    return std::unexpected(KeyringError::storage_failed(fmt::format("Failed to read blob: {}", file.error().to_string())));
  auto plain = open(key_id, *file);
  if (!plain) return std::unexpected(plain.error());
  logging::debug(kTarget, "Loaded encrypted blob", {{"key_id", key_id}});
  return plain;
}

std::expected<bool, KeyringError> SoftwareSecureBlobStorage::holds_blob_of(std::string_view key_id,
                                                                         const std::filesystem::path& path) const {
  if (!blob_files::exists(path)) return false;
  {
    std::shared_lock lock(key_lock_);
    if (!master_key_) {
      lock.unlock();
      std::lock_guard establish(establish_lock_);
      auto loaded = try_load_master_key();
      if (!loaded) return std::unexpected(loaded.error());
      if (!*loaded) {
        std::shared_lock again(key_lock_);
        if (!master_key_) return false;  // no master key anywhere: no blob of this store opens
      }
    }
  }
  auto file = secret_file::read(path);
  if (!file)
    return std::unexpected(KeyringError::storage_failed(fmt::format("Failed to read blob: {}", file.error().to_string())));
  return open(key_id, *file).has_value();
}

bool SoftwareSecureBlobStorage::exists(std::string_view key_id) const {
  auto held = holds_blob_of(key_id, blob_path(key_id));
  return held && *held;
}

std::expected<void, KeyringError> SoftwareSecureBlobStorage::remove(std::string_view key_id) const {
  auto path = blob_path(key_id);
  std::lock_guard lock(store_lock_);
  // Another key id may map to this file name: never delete a blob that is not this key id's.
  if (blob_files::exists(path)) {
    auto held = holds_blob_of(key_id, path);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::unexpected(KeyringError::key_not_found(std::string(key_id)));
  }
  return blob_files::remove(path, key_id, kTarget);
}

std::expected<std::vector<std::string>, KeyringError> SoftwareSecureBlobStorage::list_keys() const {
  return blob_files::list_keys(storage_dir_, alias_);
}

std::string SoftwareSecureBlobStorage::diagnostics() const {
  return fmt::format("SoftwareSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Hardware backed: false\n- Stored keys: {}",
                     alias_, dadur_base::debug_quote(storage_dir_.string()), blob_files::key_list_text(list_keys()));
}

std::expected<std::unique_ptr<SecureBlobStorage>, KeyringError> create_platform_storage(
    std::string_view alias, const std::filesystem::path& storage_dir) {
  if (auto platform = platform::security::installed()) {
    auto enclave = ios::SecureEnclaveSecureBlobStorage::create(std::string(alias), storage_dir, std::move(platform));
    if (enclave) {
      logging::info(kTarget, "Using Secure Enclave-backed secure storage for wallet seeds",
                {{"alias", alias}, {"hw_backed", (*enclave)->is_hardware_backed()}});
      return std::move(*enclave);
    }
    logging::warn(kTarget, "Secure Enclave storage initialization failed, falling back to software",
              {{"alias", alias}, {"error", enclave.error().to_string()}});
  }
  logging::info(kTarget, "Using software-only secure storage for wallet seeds", {{"alias", alias}});
  auto software = SoftwareSecureBlobStorage::create(std::string(alias), storage_dir);
  if (!software) return std::unexpected(software.error());
  return std::move(*software);
}

}  // namespace dadur_keyring::storage
