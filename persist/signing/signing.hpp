// The node's own signing identity inside the persistence layer: one Ed25519 key (from a 32-byte
// seed file, or kept by a keyring hardware signer) and optionally one ML-DSA-65 key (from a
// 32-byte seed file, or kept by any keyring post-quantum signer).
//
// It signs with Ed25519 alone, with ML-DSA-65 alone, or as a bound hybrid signature whose
// ML-DSA-65 half covers the message followed by the 64 Ed25519 signature bytes.
//
// A signer is immutable once built and is shared read-only (std::shared_ptr<const LocalSigner>)
// between the engine, the Python interface and the edge. The operations that reach a keyring
// signer block the calling thread, like the keyring's own operations; asynchronous callers run
// them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/types.hpp"

namespace dadur_keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace dadur_keyring

namespace dadur_persist::signing {

using dadur_base::Bytes;
using dadur_base::ByteView;

struct LocalSignerConfig {
  // The key name: the name in key-identifier derivation.
  std::string key_id;
  // The Ed25519 seed file: exactly 32 raw bytes.
  std::filesystem::path key_path;
  // The ML-DSA-65 key's identifier and its 32-byte seed file, given together or not at all.
  std::optional<std::string> pqc_key_id;
  std::optional<std::filesystem::path> pqc_key_path;
};

class LocalSignerError {
 public:
  // Declaration order is the variants' order.
  enum class Kind : std::uint8_t {
    SeedRead,               // "seed read ({path}): {os error}"
    SeedLength,             // "seed wrong length: got {got} bytes from {path}, expected 32"
    PqcConfigInconsistent,  // "pqc_key_id and pqc_key_path must both be provided or both omitted"
    PqcSeedLoad,            // "ML-DSA-65 local seed load ({path}): {detail}"
    PqcNotConfigured,       // "PQC local not configured (set pqc_key_id + pqc_key_path)"
    PqcSign,                // "PQC sign: {}"
    ClassicalSign,          // "classical (Ed25519) sign: {}"
  };

  // Paths are shown with invalid UTF-8 replaced by U+FFFD.
  static LocalSignerError seed_read(const std::filesystem::path& path, std::error_code source);
  static LocalSignerError seed_length(const std::filesystem::path& path, std::size_t got);
  static LocalSignerError pqc_config_inconsistent() { return LocalSignerError(Kind::PqcConfigInconsistent); }
  static LocalSignerError pqc_seed_load(const std::filesystem::path& path, std::string detail);
  static LocalSignerError pqc_not_configured() { return LocalSignerError(Kind::PqcNotConfigured); }
  static LocalSignerError pqc_sign(std::string text) { return LocalSignerError(Kind::PqcSign, std::move(text)); }
  static LocalSignerError classical_sign(std::string text) { return LocalSignerError(Kind::ClassicalSign, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The detail of PqcSeedLoad or the text of PqcSign and ClassicalSign.
  const std::string& text() const { return text_; }
  std::size_t got() const { return got_; }
  // The operating-system error of SeedRead: the only variant with an underlying cause.
  const std::error_code& source() const { return source_; }

  std::string to_string() const;

  bool operator==(const LocalSignerError&) const = default;

 private:
  explicit LocalSignerError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  // The variants that name a file.
  LocalSignerError(Kind kind, const std::filesystem::path& path);

  Kind kind_;
  std::string path_;
  std::string text_;
  std::size_t got_ = 0;
  std::error_code source_;
};

class LocalSigner {
 public:
  // The Ed25519 half kept in memory.
  struct Software {
    dadur_crypto::Ed25519Signer key;
  };
  // The Ed25519 half kept by a keyring signer; its public key was read once, at construction.
  struct Hardware {
    std::array<std::uint8_t, 32> public_key;
    std::shared_ptr<const dadur_keyring::HardwareSigner> signer;
  };
  using ClassicalSigner = std::variant<Software, Hardware>;

  // Reads the seed files.
  static std::expected<LocalSigner, LocalSignerError> from_config(const LocalSignerConfig& config);

  // A signer whose Ed25519 key stays in the keyring. `pqc` may be absent even when
  // `pqc_key_id` is given.
  static std::expected<LocalSigner, LocalSignerError> from_hardware_parts(
      std::string key_id, std::optional<std::string> pqc_key_id,
      std::shared_ptr<const dadur_keyring::HardwareSigner> hardware,
      std::shared_ptr<const dadur_keyring::PqcSigner> pqc);

  const std::string& key_id() const { return key_id_; }
  const std::optional<std::string>& pqc_key_id() const { return pqc_key_id_; }
  const ClassicalSigner& classical() const { return classical_; }
  bool has_pqc() const { return pqc_ != nullptr; }
  // The ML-DSA-65 half, when there is one (shared with whoever hands it on).
  const std::shared_ptr<const dadur_keyring::PqcSigner>& pqc_signer() const { return pqc_; }
  // The 32-byte Ed25519 public key.
  const std::array<std::uint8_t, 32>& public_key() const;

  // The 64-byte Ed25519 signature with an in-memory key; a keyring-held key fails without
  // contacting the keyring.
  std::expected<Bytes, LocalSignerError> sign_ed25519(ByteView message) const;
  // The 64-byte Ed25519 signature with either form of the key.
  std::expected<Bytes, LocalSignerError> sign_ed25519_async(ByteView message) const;
  // The ML-DSA-65 signature over `message` itself.
  std::expected<Bytes, LocalSignerError> sign_ml_dsa_65(ByteView message) const;
  // The bound hybrid signature.
  std::expected<dadur_crypto::HybridSignature, LocalSignerError> sign_hybrid(ByteView message) const;

  // The key identifier derived from `key_id` and the Ed25519 public key.
  std::string derived_key_id() const;
  // The Ed25519 public key in standard base64 (44 characters).
  std::string public_key_b64() const;
  // The ML-DSA-65 public key in standard base64; nothing when there is no ML-DSA-65 half.
  std::expected<std::optional<std::string>, LocalSignerError> pqc_public_key_b64() const;

 private:
  LocalSigner(std::string key_id, std::optional<std::string> pqc_key_id, ClassicalSigner classical,
              std::shared_ptr<const dadur_keyring::PqcSigner> pqc)
      : key_id_(std::move(key_id)),
        pqc_key_id_(std::move(pqc_key_id)),
        classical_(std::move(classical)),
        pqc_(std::move(pqc)) {}

  std::string key_id_;
  std::optional<std::string> pqc_key_id_;
  ClassicalSigner classical_;
  std::shared_ptr<const dadur_keyring::PqcSigner> pqc_;
};

}  // namespace dadur_persist::signing
