// UsbWrappedMlDsa65Signer: an ML-DSA-65 signer whose 32-byte seed rests on removable media,
// sealed with AES-256-GCM under a key derived from the Ed25519 signature that the holder's
// security key makes over a fixed challenge. Ed25519 signatures are deterministic, so the
// token recomputes the wrap key whenever it is present and unlocked; the key is never stored.
//
// The wrapped blob is a small pretty-printed JSON file "{key id}.dadur-mldsa-usb.json" in the
// USB directory (in the key id every character other than ASCII letters, digits and "-" becomes
// "_"). Its members named "..._b64" hold lowercase hexadecimal.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "base/src/secret_array.hpp"
#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/signer.hpp"

namespace dadur_keyring {

struct WrappedBlob {
  std::string schema;
  std::string key_id;
  std::string ed25519_pubkey_b64;
  std::string mldsa65_pubkey_b64;
  std::string salt_b64;
  std::string nonce_b64;
  std::string ciphertext_b64;
  bool operator==(const WrappedBlob&) const = default;
};

namespace usb_wrapped_mldsa65 {

inline constexpr std::string_view SCHEMA = "dadur.mldsa-usb-wrap.v1";

std::filesystem::path blob_path(const std::filesystem::path& usb_dir, std::string_view key_id);
// "dadur.roriri.mldsa-usb-wrap.v1", a line feed, then the key id's UTF-8 bytes.
Bytes wrap_challenge(std::string_view key_id);
// HKDF-SHA256(ikm = the token's signature, salt, info "dadur-mldsa-usb-wrap-key-v1"), 32 bytes.
std::expected<dadur_base::SecretArray<32>, KeyringError> derive_wrap_key(ByteView signature, ByteView salt);
// Writes the blob atomically (temporary file, flush, rename), owner-only.
std::expected<void, KeyringError> write_blob(const std::filesystem::path& usb_dir, std::string_view key_id,
                                             const WrappedBlob& blob);
// Reads and checks the blob: all seven members, the schema, and the requested key id.
std::expected<WrappedBlob, KeyringError> read_blob(const std::filesystem::path& usb_dir, std::string_view key_id);
// The blob's JSON text: two-space indentation, no final line feed.
std::string to_pretty_json(const WrappedBlob& blob);
KeyringError invalid(std::string message);

}  // namespace usb_wrapped_mldsa65

class UsbWrappedMlDsa65Signer final : public PqcSigner {
 public:
  // Seals `seed` (or 32 fresh random bytes) under the token's wrap key and writes the blob.
  // Provisioning over an existing blob replaces it only when the file shows it belongs to the
  // same key id; any other file there (another holder's, damaged, unreadable) is refused and
  // left alone. The USB directory is created owner-only (0700) and refused when group or others
  // may write to it.
  static std::expected<UsbWrappedMlDsa65Signer, KeyringError> provision(std::string key_id,
                                                                        std::filesystem::path usb_dir,
                                                                        const HardwareSigner& token,
                                                                        std::optional<ByteView> seed = std::nullopt);
  static std::expected<UsbWrappedMlDsa65Signer, KeyringError> open(std::string key_id, std::filesystem::path usb_dir,
                                                                   const HardwareSigner& token);

  dadur_crypto::PqcAlgorithm algorithm() const override { return dadur_crypto::PqcAlgorithm::MlDsa65; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  std::expected<Bytes, KeyringError> public_key() const override { return inner_.public_key(); }
  std::expected<Bytes, KeyringError> sign(ByteView message) const override { return inner_.sign(message); }
  std::expected<PlatformAttestation, KeyringError> attestation() const override { return inner_.attestation(); }
  std::string_view current_alias() const override { return key_id_; }
  StorageDescriptor storage_descriptor() const override {
    return StorageSoftwareFile{usb_wrapped_mldsa65::blob_path(usb_dir_, key_id_)};
  }

 private:
  UsbWrappedMlDsa65Signer(MlDsa65SoftwareSigner inner, std::string key_id, std::filesystem::path usb_dir)
      : inner_(std::move(inner)), key_id_(std::move(key_id)), usb_dir_(std::move(usb_dir)) {}

  MlDsa65SoftwareSigner inner_;
  std::string key_id_;
  std::filesystem::path usb_dir_;
};

}  // namespace dadur_keyring
