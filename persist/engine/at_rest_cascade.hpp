// At-rest re-keying of self and family content. Each at-rest blob's body is sealed under its own
// 32-byte data key (DEK); the DEK exists only wrapped, as rows of the key-grant table: one
// self-retention row wrapping it under the node's content master key (recipient
// "__persist_self__"), and one grant per recipient wrapping it for that recipient's X25519 and
// ML-KEM-768 public keys. When recipients join a scope, `rekey_for_newcomers` gives each of them a
// grant for every blob the scope's current recipients can already read: it recovers each DEK
// through the self-retention row and wraps it afresh. Nothing is re-encrypted or removed, and a
// grant already held is never replaced.
//
//   auto r = rekey_for_newcomers(backend, storage, "self", {"occ-a"}, {Newcomer{"occ-b", keys}});
//   // r->grant_counts == {{"occ-b", <blobs occ-a could read>}}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dadur-crypto/src/key_grant.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/federation/error.hpp"
#include "persist/federation/types.hpp"

namespace dadur_keyring::storage {
class SecureBlobStorage;
}
namespace dadur_persist::engine {
struct BackendDispatch;
}

namespace dadur_persist::federation::at_rest_cascade {

// The reserved recipient of a blob's self-retention row.
inline constexpr std::string_view PERSIST_SELF_RECIPIENT = "__persist_self__";
// wrap_algorithm of a recipient grant and of a self-retention row.
inline constexpr std::string_view WRAP_ALGORITHM_V2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
inline constexpr std::string_view WRAP_ALGORITHM_SELF = "aes256_gcm_content_master";
// The "algorithm" member of a v2 envelope (hyphens, unlike the column).
inline constexpr std::string_view ENVELOPE_V2_ALGORITHM = "x25519-mlkem768-aes256-gcm-hkdf-sha256";

using Dek = dadur_crypto::key_grant::Dek;
using Key32 = std::span<const std::uint8_t, 32>;

// The error of the wrap and unwrap routines.
class AtRestError {
 public:
  enum class Kind : std::uint8_t { CryptoFailed, EnvelopeDecode, LengthMismatch };

  static AtRestError crypto_failed(std::string text) { return AtRestError(Kind::CryptoFailed, std::move(text)); }
  static AtRestError envelope_decode(std::string text) { return AtRestError(Kind::EnvelopeDecode, std::move(text)); }
  static AtRestError length_mismatch(std::string text) { return AtRestError(Kind::LengthMismatch, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "at-rest crypto: {}", "at-rest envelope decode: {}", "at-rest invalid length: {}".
  std::string to_string() const;
  bool operator==(const AtRestError&) const = default;

 private:
  AtRestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The v2 envelope of a recipient grant: compact JSON with the members "algorithm",
// "ciphertext_b64", "ephemeral_x25519_public_key_b64", "ml_kem_ciphertext_b64", "nonce_b64" in
// that order, each value standard padded base64 (the algorithm excepted).
std::expected<std::string, AtRestError> wrap_dek_v2(std::string_view x25519_base64, std::string_view ml_kem_768_base64,
                                                    Key32 dek);

// The DEK of a self-retention row: base64(12-byte nonce || AES-256-GCM(master, DEK) || tag).
std::expected<Dek, AtRestError> unwrap_dek_for_persist(Key32 content_master, std::string_view wrapped_dek);

namespace orchestrate {

// A recipient joining a scope.
struct Newcomer {
  std::string occurrence_key_id;
  std::optional<types::EncryptionPubkeys> encryption_pubkeys;
  bool operator==(const Newcomer&) const = default;
};

struct RekeyResult {
  // One entry per newcomer with usable keys, in input order: the grants written for it in this
  // call (an insert absorbed by an existing row counts too).
  std::vector<std::pair<std::string, std::uint64_t>> grant_counts;
  // The newcomers without usable keys, in input order.
  std::vector<std::string> excluded_key_ids;
  // The blobs of the visibility set that was walked.
  std::uint64_t blobs_in_scope = 0;
  bool operator==(const RekeyResult&) const = default;
};

// Backend "at-rest cascade directory: {error}".
blobs::BlobError map_dir_err(const Error& error);
// Backend "at-rest cascade crypto: {error}".
blobs::BlobError map_at_rest_err(const AtRestError& error);

// Grants every at-rest blob that a current recipient holds under `cohort_scope` ("self" or
// "family") to each newcomer with usable keys that lacks it. The content master key is read
// (created on a database's first use) through the engine's sealed master, with
// `master_storage` holding its wrapping key, once and only when there is work. Each statement
// commits on its own: a failure leaves the grants written before it, and repeating the call
// continues where it stopped.
// Blocking: run on the blocking pool.
std::expected<RekeyResult, blobs::BlobError> rekey_for_newcomers(
    const engine::BackendDispatch& backend, const dadur_keyring::storage::SecureBlobStorage* master_storage,
    std::string_view cohort_scope, std::span<const std::string> current_recipients,
    std::span<const Newcomer> newcomers);

}  // namespace orchestrate
}  // namespace dadur_persist::federation::at_rest_cascade

namespace dadur_persist::federation::community_dek::orchestrate {

// The keys when present with both texts non-empty; nothing otherwise. Nothing is decoded here.
std::optional<types::EncryptionPubkeys> usable_keys(const std::optional<types::EncryptionPubkeys>& keys);

}  // namespace dadur_persist::federation::community_dek::orchestrate
