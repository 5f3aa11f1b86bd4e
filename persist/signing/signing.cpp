#include "persist/signing/signing.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "base/src/secret_file.hpp"
#include "base/src/utf8_lossy.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"
#include "dadur-verify-core/src/bound_message.hpp"
#include "dadur-verify-core/src/fedcode.hpp"

namespace dadur_persist::signing {
namespace {

namespace logging = dadur_base::log;
using dadur_base::utf8::path_to_lossy;

constexpr std::string_view TARGET = "dadur_persist::signing";

}  // namespace

LocalSignerError::LocalSignerError(Kind kind, const std::filesystem::path& path)
    : kind_(kind), path_(path_to_lossy(path)) {}

LocalSignerError LocalSignerError::seed_read(const std::filesystem::path& path, std::error_code source) {
  LocalSignerError e(Kind::SeedRead, path);
  e.source_ = source;
  return e;
}

LocalSignerError LocalSignerError::seed_length(const std::filesystem::path& path, std::size_t got) {
  LocalSignerError e(Kind::SeedLength, path);
  e.got_ = got;
  return e;
}

LocalSignerError LocalSignerError::pqc_seed_load(const std::filesystem::path& path, std::string detail) {
  LocalSignerError e(Kind::PqcSeedLoad, path);
  e.text_ = std::move(detail);
  return e;
}

std::string LocalSignerError::to_string() const {
  switch (kind_) {
    case Kind::SeedRead: return fmt::format("seed read ({}): {}", path_, dadur_base::secret_file::os_error_text(source_));
    case Kind::SeedLength: return fmt::format("seed wrong length: got {} bytes from {}, expected 32", got_, path_);
    case Kind::PqcConfigInconsistent: return "pqc_key_id and pqc_key_path must both be provided or both omitted";
    case Kind::PqcSeedLoad: return fmt::format("ML-DSA-65 local seed load ({}): {}", path_, text_);
    case Kind::PqcNotConfigured: return "PQC local not configured (set pqc_key_id + pqc_key_path)";
    case Kind::PqcSign: return "PQC sign: " + text_;
    case Kind::ClassicalSign: return "classical (Ed25519) sign: " + text_;
  }
  return {};
}

std::expected<LocalSigner, LocalSignerError> LocalSigner::from_config(const LocalSignerConfig& config) {
  if (config.pqc_key_id.has_value() != config.pqc_key_path.has_value())
    return std::unexpected(LocalSignerError::pqc_config_inconsistent());

  auto seed = dadur_base::secret_file::read(config.key_path);  // wiped when released
  if (!seed) return std::unexpected(LocalSignerError::seed_read(config.key_path, seed.error().code));
  if (seed->size() != dadur_crypto::ed25519::SEED_LEN)
    return std::unexpected(LocalSignerError::seed_length(config.key_path, seed->size()));
  auto key = dadur_crypto::Ed25519Signer::from_seed(*seed);
  seed->clear();
  if (!key) return std::unexpected(LocalSignerError::classical_sign(key.error().to_string()));

  std::shared_ptr<const dadur_keyring::PqcSigner> pqc;
  if (config.pqc_key_path) {
    auto loaded = dadur_keyring::MlDsa65SoftwareSigner::from_seed_file(*config.pqc_key_path, *config.pqc_key_id);
    if (!loaded)
      return std::unexpected(LocalSignerError::pqc_seed_load(*config.pqc_key_path, loaded.error().to_string()));
    logging::info(TARGET, "dadur-persist: PQC local identity loaded (ML-DSA-65, software)",
              {{"local_pqc_key_id", *config.pqc_key_id}, {"seed_path", path_to_lossy(*config.pqc_key_path)}});
    pqc = std::make_shared<const dadur_keyring::MlDsa65SoftwareSigner>(std::move(*loaded));
  }

  LocalSigner signer(config.key_id, config.pqc_key_id, Software{std::move(*key)}, std::move(pqc));
  logging::info(TARGET, "dadur-persist: local identity loaded",
            {{"local_key_id", config.key_id}, {"local_pubkey_b64", signer.public_key_b64()}});
  return signer;
}

std::expected<LocalSigner, LocalSignerError> LocalSigner::from_hardware_parts(
    std::string key_id, std::optional<std::string> pqc_key_id,
    std::shared_ptr<const dadur_keyring::HardwareSigner> hardware, std::shared_ptr<const dadur_keyring::PqcSigner> pqc) {
  auto public_key = hardware->public_key();
  if (!public_key)
    return std::unexpected(LocalSignerError::classical_sign("hardware public_key: " + public_key.error().to_string()));
  if (public_key->size() != dadur_crypto::ed25519::PUBLIC_KEY_LEN) {
    return std::unexpected(LocalSignerError::classical_sign(
        fmt::format("hardware signer public key is {} bytes, expected 32 (Ed25519)", public_key->size())));
  }
  Hardware half{{}, std::move(hardware)};
  std::copy(public_key->begin(), public_key->end(), half.public_key.begin());
  return LocalSigner(std::move(key_id), std::move(pqc_key_id), std::move(half), std::move(pqc));
}

const std::array<std::uint8_t, 32>& LocalSigner::public_key() const {
  if (const auto* software = std::get_if<Software>(&classical_)) return software->key.public_key_bytes();
  return std::get<Hardware>(classical_).public_key;
}

std::expected<Bytes, LocalSignerError> LocalSigner::sign_ed25519(ByteView message) const {
  const auto* software = std::get_if<Software>(&classical_);
  if (software == nullptr) {
    return std::unexpected(LocalSignerError::classical_sign(
        "synchronous sign_ed25519 is unavailable for a hardware-custodied classical key (its HardwareSigner::sign is "
        "async); use sign_hybrid"));
  }
  auto signature = software->key.sign(message);
  if (!signature) return std::unexpected(LocalSignerError::classical_sign(signature.error().to_string()));
  return std::move(*signature);
}

std::expected<Bytes, LocalSignerError> LocalSigner::sign_ed25519_async(ByteView message) const {
  const auto* hardware = std::get_if<Hardware>(&classical_);
  if (hardware == nullptr) return sign_ed25519(message);
  auto signature = hardware->signer->sign(message);
  if (!signature) return std::unexpected(LocalSignerError::classical_sign(signature.error().to_string()));
  if (signature->size() != dadur_crypto::ed25519::SIGNATURE_LEN) {
    return std::unexpected(LocalSignerError::classical_sign(
        fmt::format("hardware signer returned {} bytes, expected 64 (Ed25519)", signature->size())));
  }
  return std::move(*signature);
}

std::expected<Bytes, LocalSignerError> LocalSigner::sign_ml_dsa_65(ByteView message) const {
  if (!pqc_) return std::unexpected(LocalSignerError::pqc_not_configured());
  auto signature = pqc_->sign(message);
  if (!signature) return std::unexpected(LocalSignerError::pqc_sign(signature.error().to_string()));
  return std::move(*signature);
}

std::expected<dadur_crypto::HybridSignature, LocalSignerError> LocalSigner::sign_hybrid(ByteView message) const {
  if (!pqc_) return std::unexpected(LocalSignerError::pqc_not_configured());
  Bytes classical = DADUR_TRY(sign_ed25519_async(message));
  auto pq_signature = pqc_->sign(dadur_verify_core::bound_message(message, classical));
  if (!pq_signature) return std::unexpected(LocalSignerError::pqc_sign(pq_signature.error().to_string()));
  auto pq_key = pqc_->public_key();
  if (!pq_key) return std::unexpected(LocalSignerError::pqc_sign(pq_key.error().to_string()));

  const auto& ed_key = public_key();
  dadur_crypto::HybridSignature out;
  out.crypto_kind = dadur_crypto::CRYPTO_KIND_KAV1;
  out.classical = {dadur_crypto::ClassicalAlgorithm::Ed25519, std::move(classical), Bytes(ed_key.begin(), ed_key.end())};
  out.pqc = {dadur_crypto::PqcAlgorithm::MlDsa65, std::move(*pq_signature), std::move(*pq_key)};
  out.mode = dadur_crypto::SignatureMode::HybridRequired;
  return out;
}

std::string LocalSigner::derived_key_id() const {
  return dadur_verify_core::fedcode::derive_key_id(key_id_, public_key());
}

std::string LocalSigner::public_key_b64() const { return dadur_base::base64::encode(public_key()); }

std::expected<std::optional<std::string>, LocalSignerError> LocalSigner::pqc_public_key_b64() const {
  if (!pqc_) return std::nullopt;
  auto key = pqc_->public_key();
  if (!key) return std::unexpected(LocalSignerError::pqc_sign(key.error().to_string()));
  return dadur_base::base64::encode(*key);
}

}  // namespace dadur_persist::signing
