#include "dadur-keyring/src/software.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"
#include "dadur-keyring/src/file_names.hpp"
#include "dadur-keyring/src/p256.hpp"

namespace dadur_keyring {
namespace {

constexpr std::string_view kTarget = "dadur_keyring::software";
namespace logging = dadur_base::log;
namespace secret_file = dadur_base::secret_file;
using dadur_base::SecretBytes;

// A key file's content, checked: 32 bytes holding a scalar in [1, n-1].
std::expected<SecretBytes, KeyringError> check_key_file(const std::string& alias, const std::filesystem::path& path,
                                                        SecretBytes content) {
  if (content.size() != p256::SCALAR_SIZE) {
    logging::error(kTarget, "SoftwareSigner: invalid key file size, refusing to replace it",
               {{"alias", alias}, {"expected", p256::SCALAR_SIZE}, {"actual", content.size()}});
    return std::unexpected(KeyringError::storage_failed(fmt::format(
        "Invalid key file size: expected {} bytes, got {} ({})", p256::SCALAR_SIZE, content.size(), path.string())));
  }
  if (!p256::is_valid_scalar(content)) {
    const std::string reason = "scalar is zero or not below the group order";
    logging::error(kTarget, "SoftwareSigner: failed to parse key file, refusing to replace it",
               {{"alias", alias}, {"error", reason}});
    return std::unexpected(KeyringError::storage_failed(fmt::format("Invalid key in {}: {}", path.string(), reason)));
  }
  return content;
}

std::expected<SecretBytes, KeyringError> read_key_file(const std::string& alias, const std::filesystem::path& path) {
  auto content = secret_file::read(path);
  if (!content) {
    logging::error(kTarget, "SoftwareSigner: failed to read key file, refusing to replace it",
               {{"alias", alias}, {"error", content.error().to_string()}});
    return std::unexpected(KeyringError::storage_failed(
        fmt::format("Failed to read key file {}: {}", path.string(), content.error().to_string())));
  }
  return check_key_file(alias, path, std::move(*content));
}

// Creates the key file, or reads the one another process created first.
std::expected<SecretBytes, KeyringError> create_key_file(const std::string& alias, const std::filesystem::path& path) {
  logging::info(kTarget, "SoftwareSigner: generating new ECDSA P-256 key", {{"alias", alias}});
  auto scalar = p256::generate_scalar();
  if (!scalar) return std::unexpected(KeyringError::key_generation_failed(scalar.error()));
  auto created = secret_file::create_new(path, *scalar);
  if (!created) {
    const auto& e = created.error();
    std::string text = e.step == secret_file::Error::Step::SetMode
                           ? fmt::format("Failed to set key file permissions: {}", e.to_string())
                           : fmt::format("Failed to write key file: {}", e.to_string());
    logging::error(kTarget, text, {{"alias", alias}});
    return std::unexpected(KeyringError::storage_failed(std::move(text)));
  }
  if (!*created) {
    logging::info(kTarget, "SoftwareSigner: key file created concurrently, loading it",
              {{"alias", alias}, {"key_path", path.string()}});
    return read_key_file(alias, path);
  }
  logging::info(kTarget, "SoftwareSigner: new key generated and saved to disk",
            {{"alias", alias}, {"key_path", path.string()}});
  return std::move(*scalar);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ed25519SoftwareSigner

std::expected<Ed25519SoftwareSigner, KeyringError> Ed25519SoftwareSigner::from_bytes(ByteView key, std::string alias) {
  if (key.size() != dadur_crypto::ed25519::SEED_LEN) {
    logging::error(kTarget, "Ed25519SoftwareSigner: invalid key length (expected 32 bytes)",
               {{"alias", alias}, {"key_len", key.size()}});
    return std::unexpected(
        KeyringError::invalid_key(fmt::format("Ed25519 key must be {} bytes, got {} bytes", 32, key.size())));
  }
  auto signer = dadur_crypto::Ed25519Signer::from_seed(key);
  if (!signer) return std::unexpected(KeyringError::invalid_key(signer.error().to_string()));
  logging::info(kTarget, "Ed25519SoftwareSigner: key imported from bytes", {{"alias", alias}});
  return Ed25519SoftwareSigner(std::move(*signer), std::move(alias));
}

std::expected<Bytes, KeyringError> Ed25519SoftwareSigner::public_key() const {
  const auto& pk = key_.public_key_bytes();
  return Bytes(pk.begin(), pk.end());
}

std::expected<Bytes, KeyringError> Ed25519SoftwareSigner::sign(ByteView data) const {
  auto sig = key_.sign(data);
  if (!sig) return std::unexpected(KeyringError::signing_failed(sig.error().to_string()));
  return std::move(*sig);
}

std::expected<PlatformAttestation, KeyringError> Ed25519SoftwareSigner::attestation() const {
  return SoftwareAttestation{
      "imported-from-external-key-issuer", "memory",
      "SOFTWARE_ONLY: No hardware binding available. Private key can be extracted by attacker with system access."};
}

std::expected<void, KeyringError> Ed25519SoftwareSigner::generate_key(const KeyGenParams& params) const {
  if (params.require_hardware)
    return std::unexpected(
        KeyringError::hardware_error("Hardware required but Ed25519SoftwareSigner has no hardware support"));
  logging::warn(kTarget,
            "Ed25519SoftwareSigner::generate_key called - use import_key instead: Ed25519 keys are issued by the "
            "external key-issuing service and imported from their seed bytes",
            {{"alias", params.alias}});
  return {};
}

std::expected<bool, KeyringError> Ed25519SoftwareSigner::key_exists(std::string_view alias) const {
  return alias == alias_;
}

std::expected<void, KeyringError> Ed25519SoftwareSigner::delete_key(std::string_view alias) const {
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  logging::info(kTarget, "Ed25519 key deletion requested", {{"alias", alias}});
  return {};
}

// ---------------------------------------------------------------------------------------------
// SoftwareSigner

std::expected<SoftwareSigner, KeyringError> SoftwareSigner::create(
    std::string alias, std::filesystem::path key_directory) {
  if (auto ok = check_alias_for_file_name(alias); !ok) return std::unexpected(ok.error());
  auto key_path = std::move(key_directory) / fmt::format("{}.p256.key", alias);
  logging::info(kTarget, "SoftwareSigner: initializing with persistent storage",
            {{"alias", alias}, {"key_path", key_path.string()}});

  if (key_path.has_parent_path()) {
    // Owner-only when made here; a directory others may write to could have the key replaced.
    auto ready = secret_file::ensure_private_directory(key_path.parent_path());
    if (!ready) {
      const bool writable = ready.error().kind == secret_file::DirectoryError::Kind::Writable;
      auto text = fmt::format("{}: {}", writable ? "Refusing to use key directory" : "Failed to create key directory",
                              ready.error().to_string());
      logging::error(kTarget, text, {{"alias", alias}});
      return std::unexpected(KeyringError::storage_failed(std::move(text)));
    }
  }

  const bool existed = path_exists(key_path);
  auto scalar = existed ? read_key_file(alias, key_path) : create_key_file(alias, key_path);
  if (!scalar) return std::unexpected(scalar.error());
  if (existed)
    logging::info(kTarget, "SoftwareSigner: loaded existing key from disk",
                  {{"alias", alias}, {"key_path", key_path.string()}});

  auto public_key = p256::public_key(*scalar);
  if (!public_key) return std::unexpected(KeyringError::invalid_key(public_key.error()));
  return SoftwareSigner(std::move(*scalar), std::move(*public_key), std::move(alias), std::move(key_path));
}

std::expected<Bytes, KeyringError> SoftwareSigner::public_key() const { return public_key_; }

std::expected<Bytes, KeyringError> SoftwareSigner::sign(ByteView data) const {
  auto sig = p256::sign(scalar_, data);
  if (!sig) return std::unexpected(KeyringError::signing_failed(sig.error()));
  return std::move(*sig);
}

std::expected<PlatformAttestation, KeyringError> SoftwareSigner::attestation() const {
  return SoftwareAttestation{"random", fmt::format("file:{}", key_path_.string()),
                             "SOFTWARE_ONLY: No hardware binding available. Private key stored on disk without "
                             "encryption."};
}

std::expected<void, KeyringError> SoftwareSigner::generate_key(const KeyGenParams& params) const {
  if (params.require_hardware)
    return std::unexpected(
        KeyringError::hardware_error("Hardware required but SoftwareSigner has no hardware support"));
  logging::info(kTarget, "Software key already generated and persisted",
            {{"alias", params.alias}, {"key_path", key_path_.string()}});
  return {};
}

std::expected<bool, KeyringError> SoftwareSigner::key_exists(std::string_view alias) const {
  return alias == alias_ || path_exists(key_path_);
}

std::expected<void, KeyringError> SoftwareSigner::delete_key(std::string_view alias) const {
  if (alias != alias_) return std::unexpected(KeyringError::key_not_found(std::string(alias)));
  if (!path_exists(key_path_)) return {};
  std::error_code ec;
  std::filesystem::remove(key_path_, ec);
  if (ec) return std::unexpected(KeyringError::storage_failed(fmt::format("Failed to delete key file: {}", secret_file::os_error_text(ec))));
  logging::info(kTarget, "Software key deleted from disk", {{"alias", alias}, {"key_path", key_path_.string()}});
  return {};
}

}  // namespace dadur_keyring
