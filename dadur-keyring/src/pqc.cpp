#include "dadur-keyring/src/pqc.hpp"

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"

namespace dadur_keyring {
namespace {

namespace logging = dadur_base::log;
constexpr std::string_view kTarget = "dadur_keyring::pqc";

}  // namespace

std::expected<MlDsa65SoftwareSigner, KeyringError> MlDsa65SoftwareSigner::from_seed_bytes(ByteView seed,
                                                                                          std::string alias) {
  if (seed.size() != dadur_crypto::ml_dsa::SEED_LEN)
    return std::unexpected(KeyringError::invalid_key(fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", seed.size())));
  auto key = dadur_crypto::MlDsa65Signer::from_seed(seed);
  if (!key) return std::unexpected(KeyringError::invalid_key(key.error().to_string()));
  logging::info(kTarget, "MlDsa65SoftwareSigner: key imported from bytes", {{"alias", alias}});
  logging::warn(kTarget,
            "MlDsa65SoftwareSigner: NO HARDWARE BINDING — software-only PQC signing, suitable for cold-path fill-in "
            "of federation rows; the classical Ed25519 hot path covers the synchronous critical path",
            {{"alias", alias}});
  return MlDsa65SoftwareSigner(std::move(alias), std::nullopt,
                               std::make_unique<dadur_crypto::MlDsa65Signer>(std::move(*key)));
}

std::expected<MlDsa65SoftwareSigner, KeyringError> MlDsa65SoftwareSigner::from_seed_file(
    const std::filesystem::path& path, std::string alias) {
  auto content = dadur_base::secret_file::read(path);  // wiped when released
  if (!content)
    return std::unexpected(KeyringError::operation_failed(
        fmt::format("reading ML-DSA-65 seed from {}: {}", path.string(), content.error().to_string())));
  auto signer = from_seed_bytes(*content, std::move(alias));
  if (!signer) return std::unexpected(signer.error());
  signer->seed_path_ = path;
  return signer;
}

std::expected<Bytes, KeyringError> MlDsa65SoftwareSigner::sign(ByteView message) const {
  auto sig = key_->sign(message);
  if (!sig) return std::unexpected(KeyringError::signing_failed(sig.error().to_string()));
  return std::move(*sig);
}

std::expected<PlatformAttestation, KeyringError> MlDsa65SoftwareSigner::attestation() const {
  return SoftwareAttestation{
      "seed-bytes-or-file", seed_path_ ? fmt::format("software-file:{}", seed_path_->string()) : "memory",
      "SOFTWARE_ONLY: ML-DSA-65 signer has no hardware binding. Suitable for cold-path post-quantum fill-in of the "
      "federation key, attestation and revocation rows (federation_keys, federation_attestations, "
      "federation_revocations); the classical Ed25519 hot path covers the synchronous critical path."};
}

StorageDescriptor MlDsa65SoftwareSigner::storage_descriptor() const {
  if (seed_path_) return StorageSoftwareFile{*seed_path_};
  return StorageInMemory{};
}

}  // namespace dadur_keyring
