#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/secret.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/sealed_ed25519.hpp"
#include "dadur-keyring/src/sealed_mldsa65.hpp"
#include "dadur-keyring/src/software.hpp"
#include "dadur-keyring/src/storage/storage.hpp"
#include "node/compose.hpp"

namespace dadur_server::compose {

namespace {

namespace fs = std::filesystem;
using dadur_keyring::KeyringError;

constexpr std::string_view ED25519_SEED_ITEM = "ed25519.seed";
constexpr std::string_view ED25519_ARCHIVE_ITEM = "ed25519.seed.migrated";
constexpr std::string_view MLDSA_SEED_ITEM = "mldsa65.seed";
constexpr std::size_t SEED_BYTES = 32;

// Reads a whole file; the OS error text on failure.
std::expected<dadur_base::SecretBytes, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read error"));
  dadur_base::SecretBytes out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  dadur_base::wipe(raw.data(), raw.size());
  return out;
}

// Overwrites the file's bytes with zeros, flushes them to disk and removes the file.
std::expected<void, std::string> shred(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string failure;
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) < 0) failure = std::strerror(errno);
  const std::string zeros(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::size_t written = 0;
  while (failure.empty() && written < zeros.size()) {
    const ssize_t n = ::write(fd, zeros.data() + written, zeros.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = std::strerror(errno);
    else written += static_cast<std::size_t>(n);
  }
  if (failure.empty() && ::fsync(fd) != 0) failure = std::strerror(errno);
  ::close(fd);
  if (!failure.empty()) return std::unexpected(failure);
  if (::unlink(path.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec && fs::exists(path, ec);
}

// Puts `seed` into the storage under `item` unless a seed is stored there already; the seed that
// stands there afterwards.
std::expected<dadur_base::SecretBytes, KeyringError> seal_once(const dadur_keyring::storage::SecureBlobStorage& storage,
                                                               std::string_view item, dadur_base::ByteView seed) {
  auto created = storage.store_new(item, seed);
  if (!created) return std::unexpected(created.error());
  return storage.load(item);
}

std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, NodeError> adopt_legacy_ed25519(
    const config::ServerConfig& config, const fs::path& legacy) {
  auto bytes = read_file(legacy);
  if (!bytes) return std::unexpected(NodeError(bytes.error()).context("read " + legacy.string()));
  if (bytes->size() != SEED_BYTES) {
    return std::unexpected(
        NodeError(fmt::format("{} must be a 32-byte ed25519 seed (got {} bytes)", legacy.string(), bytes->size())));
  }
  const auto adopt_error = [](const KeyringError& e) {
    return NodeError("adopt existing federation seed into the keystore: " + e.to_string());
  };
  auto storage = dadur_keyring::storage::create_platform_storage(config.keystore_alias, config.identity_dir);
  if (!storage) return std::unexpected(adopt_error(storage.error()));
  if (auto stood = seal_once(**storage, ED25519_SEED_ITEM, *bytes); !stood) return std::unexpected(adopt_error(stood.error()));
  auto signer = dadur_keyring::open_sealed_ed25519_signer(config.keystore_alias, config.identity_dir);
  if (!signer) return std::unexpected(adopt_error(signer.error()));

  // The legacy bytes stay recoverable, sealed, never in the clear.
  const std::string archived = fmt::format("{} (sealed item of {})", ED25519_ARCHIVE_ITEM, config.keystore_alias);
  if (auto kept = (*storage)->store(ED25519_ARCHIVE_ITEM, *bytes); !kept) {
    return std::unexpected(NodeError(kept.error().to_string()).context(fmt::format("archive {} -> {}", legacy.string(), archived)));
  }
  if (auto gone = shred(legacy); !gone) {
    return std::unexpected(NodeError(gone.error()).context(fmt::format("archive {} -> {}", legacy.string(), archived)));
  }
  dadur_base::log::info(LOG_TARGET, "adopted existing federation seed into the sealed keystore (key_id preserved)",
                        {{"archived", archived}});
  return std::move(*signer);
}

}  // namespace

std::expected<std::unique_ptr<dadur_keyring::HardwareSigner>, NodeError> federation_signer(
    const config::ServerConfig& config) {
  const fs::path legacy = config.identity_dir / "ed25519.seed";
  if (entry_exists(legacy)) return adopt_legacy_ed25519(config, legacy);
  auto signer = dadur_keyring::open_sealed_ed25519_signer(config.keystore_alias, config.identity_dir);
  if (!signer) return std::unexpected(NodeError("open sealed-Ed25519 federation signer: " + signer.error().to_string()));
  return std::move(*signer);
}

std::expected<std::shared_ptr<dadur_keyring::PqcSigner>, NodeError> federation_pqc_signer(
    const config::ServerConfig& config) {
  const std::string key_id = config.keystore_alias + "-pqc";
  const fs::path legacy = config.identity_dir / "ml_dsa_65.seed";
  auto storage = dadur_keyring::storage::create_platform_storage(key_id, config.identity_dir);
  if (!storage) return std::unexpected(NodeError("open sealed ML-DSA-65 federation signer: " + storage.error().to_string()));

  if (entry_exists(legacy)) {
    const auto adopt_error = [&](const std::string& e) { return NodeError(fmt::format("adopt ML-DSA-65 seed {}: {}", legacy.string(), e)); };
    auto bytes = read_file(legacy);
    if (!bytes) {
      return std::unexpected(adopt_error(
          KeyringError::operation_failed(fmt::format("reading ML-DSA-65 seed from {}: {}", legacy.string(), bytes.error()))
              .to_string()));
    }
    auto from_file = dadur_keyring::MlDsa65SoftwareSigner::from_seed_bytes(*bytes, key_id);
    if (!from_file) return std::unexpected(adopt_error(from_file.error().to_string()));
    auto stood = seal_once(**storage, MLDSA_SEED_ITEM, *bytes);
    if (!stood) return std::unexpected(adopt_error(stood.error().to_string()));
    if (stood->size() != bytes->size() || std::memcmp(stood->data(), bytes->data(), bytes->size()) != 0) {
      return std::unexpected(adopt_error(fmt::format(
          "a different seed is already sealed as {} of {} in {}; both are left as they are", MLDSA_SEED_ITEM, key_id,
          config.identity_dir.string())));
    }
    auto signer = dadur_keyring::get_platform_sealed_mldsa65_signer(key_id, config.identity_dir);
    if (!signer) return std::unexpected(adopt_error(signer.error().to_string()));
    if ((*signer)->public_key() != from_file->public_key()) {
      return std::unexpected(adopt_error("the sealed seed does not read back as the file's seed"));
    }
    if (auto gone = shred(legacy); !gone) return std::unexpected(adopt_error("wipe the seed file: " + gone.error()));
    dadur_base::log::info(LOG_TARGET, "adopted existing ML-DSA-65 federation seed (hybrid PQC)", {{"seed", legacy.string()}});
    return std::shared_ptr<dadur_keyring::PqcSigner>(std::move(*signer));
  }

  const bool minting = !(*storage)->exists(MLDSA_SEED_ITEM);
  auto signer = dadur_keyring::get_platform_sealed_mldsa65_signer(key_id, config.identity_dir);
  if (!signer) {
    return std::unexpected(NodeError((minting ? "mint ML-DSA-65 seed: " : "open sealed ML-DSA-65 federation signer: ") +
                                     signer.error().to_string()));
  }
  if (minting) {
    dadur_base::log::info(LOG_TARGET, "minted ML-DSA-65 federation seed (hybrid PQC; sealed at rest)",
                          {{"seed", fmt::format("{} (sealed item of {})", MLDSA_SEED_ITEM, key_id)}});
  }
  return std::shared_ptr<dadur_keyring::PqcSigner>(std::move(*signer));
}

}  // namespace dadur_server::compose
