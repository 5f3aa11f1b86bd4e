// The node's public identity snapshot (signing, mesh-transport and content key-exchange keys,
// bound by one digest) and the content-key helpers behind it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"
#include "base/src/secret_array.hpp"
#include "persist/federation/blobs.hpp"

namespace dadur_persist::federation::identity {

using blobs::BlobError;

struct LocalIdentityAggregate {
  std::uint32_t aggregate_version = 1;
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_pubkey_b64;
  std::optional<std::string> ml_dsa_65_pubkey_b64;
  std::optional<std::string> dadezaver_x25519_pubkey_b64;
  std::optional<std::string> dadezaver_ed25519_pubkey_b64;
  std::optional<std::string> content_x25519_pubkey_b64;
  std::optional<std::string> content_ml_kem_768_pubkey_b64;
  std::optional<std::string> did_key;
  std::string identity_hash;
  std::int64_t evaluated_at_unix_ms = 0;

  // Version 1, no did:key, and identity_hash over the six public-key texts.
  static LocalIdentityAggregate assemble(std::string key_id, std::optional<std::string> pqc_key_id,
                                         std::string ed25519_pubkey_b64, std::optional<std::string> ml_dsa_65_pubkey_b64,
                                         std::optional<std::string> transport_x25519_b64,
                                         std::optional<std::string> transport_ed25519_b64,
                                         std::optional<std::string> content_x25519_b64,
                                         std::optional<std::string> content_ml_kem_768_b64,
                                         std::int64_t evaluated_at_unix_ms);

  // SHA-256 (lowercase hex) of "LocalIdentityAggregate:v1.0" NUL, version 1 (u32 LE), then per
  // part its label NUL and either 1, the text's length (u64 LE) and its UTF-8 bytes, or 0.
  static std::string compute_identity_hash(const std::optional<std::string>& sign_ed25519,
                                           const std::optional<std::string>& sign_ml_dsa_65,
                                           const std::optional<std::string>& ret_x25519,
                                           const std::optional<std::string>& ret_ed25519,
                                           const std::optional<std::string>& kem_x25519,
                                           const std::optional<std::string>& kem_ml_kem_768);

  // All twelve keys in declaration order; an absent value is null.
  std::string to_json() const;
  bool operator==(const LocalIdentityAggregate&) const = default;
};

// A fresh content key-exchange key pair, independent of every signing key.
struct ContentKemKeypair {
  dadur_base::SecretArray<32> x25519_private;
  std::array<std::uint8_t, 32> x25519_public{};
  dadur_base::SecretArray<64> ml_kem_private;  // the 64-byte seed form
  dadur_base::Bytes ml_kem_public;             // 1184 bytes
};
std::expected<ContentKemKeypair, BlobError> mint_content_kem_keypair();

// base64(nonce (12) || AES-256-GCM(master, nonce, private key) || tag).
std::expected<std::string, BlobError> seal_content_kem_private(std::span<const std::uint8_t, 32> master,
                                                               dadur_base::ByteView private_key);
// The inverse of seal_content_kem_private.
std::expected<dadur_base::SecretBytes, BlobError> open_content_kem_private(std::span<const std::uint8_t, 32> master,
                                                                           std::string_view sealed_b64);

// The mesh-transport keys: both or neither, each standard base64 of 32 bytes, the X25519 one
// distinct from the content X25519 key.
std::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, BlobError> validate_transport_pubkeys(
    std::optional<std::string> transport_x25519_b64, std::optional<std::string> transport_ed25519_b64,
    const std::string& content_x25519_b64);

// The two public-key texts of the stored content key-exchange identity.
struct ContentKemIdentity {
  std::string x25519_pubkey_b64;
  std::string ml_kem_768_pubkey_b64;
};

}  // namespace dadur_persist::federation::identity
