#include "dadur-keyring/src/storage/ios.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"
#include "dadur-keyring/src/file_names.hpp"
#include "dadur-keyring/src/platform/security.hpp"
#include "dadur-keyring/src/storage/blob_files.hpp"

namespace dadur_keyring::storage::ios {
namespace {

namespace logging = dadur_base::log;
namespace secret_file = dadur_base::secret_file;
namespace security = platform::security;
constexpr std::string_view kTarget = "dadur_keyring::storage::ios";

}  // namespace

SecureEnclaveSecureBlobStorage::SecureEnclaveSecureBlobStorage(std::string alias, std::filesystem::path storage_dir,
                                                               std::shared_ptr<const security::Platform> platform)
    : alias_(std::move(alias)),
      storage_dir_(std::move(storage_dir)),
      wrapper_key_tag_(fmt::format("{}_blob_ecies_wrapper", alias_)),
      platform_(std::move(platform)) {}

std::expected<std::unique_ptr<SecureEnclaveSecureBlobStorage>, KeyringError> SecureEnclaveSecureBlobStorage::create(
    std::string alias, std::filesystem::path storage_dir, std::shared_ptr<const security::Platform> platform) {
  if (!platform) return std::unexpected(KeyringError::no_platform_support());
  if (auto ok = check_alias_for_file_name(alias); !ok) return std::unexpected(ok.error());
  std::unique_ptr<SecureEnclaveSecureBlobStorage> store(
      new SecureEnclaveSecureBlobStorage(std::move(alias), std::move(storage_dir), std::move(platform)));
  logging::info(kTarget, "Creating SecureEnclaveSecureBlobStorage",
            {{"alias", store->alias_},
             {"storage_dir", store->storage_dir_.string()},
             {"wrapper_key_tag", store->wrapper_key_tag_}});
  if (auto ok = blob_files::create_storage_dir(store->storage_dir_); !ok) return std::unexpected(ok.error());
  if (auto ok = store->ensure_wrapper_key(); !ok) return std::unexpected(ok.error());
  return store;
}

std::filesystem::path SecureEnclaveSecureBlobStorage::blob_path(std::string_view key_id) const {
  return blob_files::blob_path(storage_dir_, alias_, key_id);
}

std::expected<security::PrivateKey, KeyringError> SecureEnclaveSecureBlobStorage::query_wrapper_private_key() const {
  auto key = platform_->copy_matching_private_key(dadur_base::as_bytes(wrapper_key_tag_));
  if (!key) return std::unexpected(KeyringError::key_not_found(wrapper_key_tag_));
  return std::move(*key);
}

std::expected<void, KeyringError> SecureEnclaveSecureBlobStorage::generate_wrapper_key_inner(
    bool use_secure_enclave) const {
  const char* mode_word = use_secure_enclave ? "SE" : "Keychain";
  std::optional<security::AccessControl> access;
  if (use_secure_enclave) {
    auto made = platform_->create_access_control(security::Accessibility::WhenUnlockedThisDeviceOnly,
                                                 security::kSecAccessControlPrivateKeyUsage);
    if (!made)
      return std::unexpected(
          KeyringError::key_generation_failed("Failed to create access control: " + made.error().to_string()));
    access = *made;
  }
  auto created = platform_->create_random_key(dadur_base::as_bytes(wrapper_key_tag_),
                                              use_secure_enclave ? security::Token::SecureEnclave
                                                                 : security::Token::Keychain,
                                              access);
  if (!created)
    return std::unexpected(KeyringError::key_generation_failed(
        fmt::format("{} wrapper key generation failed: {}", mode_word, created.error().to_string())));
  logging::info(kTarget, "ECIES wrapper key generated for blob storage",
            {{"tag", wrapper_key_tag_}, {"mode", use_secure_enclave ? "Secure Enclave" : "Keychain"}});
  return {};
}

std::expected<void, KeyringError> SecureEnclaveSecureBlobStorage::ensure_wrapper_key() {
  if (query_wrapper_private_key()) {
    logging::debug(kTarget, "SE ECIES wrapper key already exists", {{"tag", wrapper_key_tag_}});
    hardware_backed_ = false;
    return {};
  }
  logging::info(kTarget, "Generating ECIES wrapper key for blob storage", {{"tag", wrapper_key_tag_}});
  auto in_enclave = generate_wrapper_key_inner(true);
  if (in_enclave) {
    hardware_backed_ = true;
    return {};
  }
  auto text = in_enclave.error().to_string();
  if (text.find("-34018") == std::string::npos && text.find("MissingEntitlement") == std::string::npos)
    return std::unexpected(in_enclave.error());
  logging::warn(kTarget,
            "SE key generation failed (errSecMissingEntitlement) — macOS CLI process lacks entitlements. Falling back "
            "to keychain P-256 key.",
            {{"tag", wrapper_key_tag_}});
  hardware_backed_ = false;
  return generate_wrapper_key_inner(false);
}

std::expected<Bytes, KeyringError> SecureEnclaveSecureBlobStorage::seal(ByteView data) const {
  auto key = query_wrapper_private_key();
  if (!key) return std::unexpected(key.error());
  auto pub = platform_->copy_public_key(*key);
  if (!pub) return std::unexpected(KeyringError::hardware_error("Failed to get public key from wrapper key"));
  auto sealed = platform_->create_encrypted_data(*pub, data);
  if (!sealed) return std::unexpected(KeyringError::hardware_error("ECIES encryption failed: " + sealed.error().to_string()));
  return std::move(*sealed);
}

std::expected<void, KeyringError> SecureEnclaveSecureBlobStorage::store(std::string_view key_id, ByteView data) const {
  auto sealed = seal(data);
  if (!sealed) return std::unexpected(sealed.error());
  auto path = blob_path(key_id);
  if (auto w = secret_file::replace(path, *sealed); !w)
    return std::unexpected(blob_files::write_error(w.error(), "Failed to create blob file"));
  logging::debug(kTarget, "Stored ECIES-encrypted blob", {{"key_id", key_id}, {"path", path.string()}, {"hw_backed", hardware_backed_}});
  return {};
}

std::expected<bool, KeyringError> SecureEnclaveSecureBlobStorage::store_new(std::string_view key_id,
                                                                            ByteView data) const {
  auto sealed = seal(data);
  if (!sealed) return std::unexpected(sealed.error());
  auto path = blob_path(key_id);
  auto created = secret_file::create_new(path, *sealed);
  if (!created) return std::unexpected(blob_files::write_error(created.error(), "Failed to create blob file"));
  if (*created)
    logging::debug(kTarget, "Stored ECIES-encrypted blob", {{"key_id", key_id}, {"path", path.string()}, {"hw_backed", hardware_backed_}});
  return *created;
}

std::expected<SecretBytes, KeyringError> SecureEnclaveSecureBlobStorage::load(std::string_view key_id) const {
  auto path = blob_path(key_id);
  if (!blob_files::exists(path)) return std::unexpected(KeyringError::key_not_found(std::string(key_id)));
  auto file = secret_file::read(path);
  if (!file)
    return std::unexpected(KeyringError::storage_failed(fmt::format("Failed to read blob: {}", file.error().to_string())));
  auto key = query_wrapper_private_key();
  if (!key) return std::unexpected(key.error());
  auto plain = platform_->create_decrypted_data(*key, *file);
  if (!plain) return std::unexpected(KeyringError::hardware_error("ECIES decryption failed: " + plain.error().to_string()));
  logging::debug(kTarget, "Loaded ECIES-encrypted blob", {{"key_id", key_id}});
  return std::move(*plain);
}

bool SecureEnclaveSecureBlobStorage::exists(std::string_view key_id) const {
  return blob_files::exists(blob_path(key_id));
}

std::expected<void, KeyringError> SecureEnclaveSecureBlobStorage::remove(std::string_view key_id) const {
  return blob_files::remove(blob_path(key_id), key_id, kTarget);
}

std::expected<std::vector<std::string>, KeyringError> SecureEnclaveSecureBlobStorage::list_keys() const {
  return blob_files::list_keys(storage_dir_, alias_);
}

std::string SecureEnclaveSecureBlobStorage::diagnostics() const {
  return fmt::format(
      "SecureEnclaveSecureBlobStorage:\n- Alias: {}\n- Storage dir: {}\n- Wrapper key tag: {}\n- Hardware backed (SE): "
      "{}\n- Stored keys: {}",
      alias_, dadur_base::debug_quote(storage_dir_.string()), wrapper_key_tag_, hardware_backed_,
      blob_files::key_list_text(list_keys()));
}

}  // namespace dadur_keyring::storage::ios
