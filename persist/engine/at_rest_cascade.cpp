#include "persist/engine/at_rest_cascade.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/debug_quote.hpp"
#include "base/src/hex.hpp"
#include "base/src/json/value.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/aes_gcm.hpp"
#include "persist/engine/at_rest_store.hpp"
#include "persist/engine/content_keys.hpp"
#include "persist/engine/engine.hpp"

namespace dadur_persist::federation::at_rest_cascade {

namespace base64 = dadur_base::base64;
namespace json = dadur_base::json;
using blobs::BlobError;

std::string AtRestError::to_string() const {
  switch (kind_) {
    case Kind::CryptoFailed: return "at-rest crypto: " + text_;
    case Kind::EnvelopeDecode: return "at-rest envelope decode: " + text_;
    case Kind::LengthMismatch: return "at-rest invalid length: " + text_;
  }
  return text_;
}

std::expected<std::string, AtRestError> wrap_dek_v2(std::string_view x25519_base64, std::string_view ml_kem_768_base64,
                                                    Key32 dek) {
  auto x25519 = base64::decode(x25519_base64);
  if (!x25519) return std::unexpected(AtRestError::envelope_decode("recipient x25519 base64: " + x25519.error().to_string()));
  if (x25519->size() != 32) {
    return std::unexpected(
        AtRestError::length_mismatch(fmt::format("x25519 pubkey is {} bytes, expected 32", x25519->size())));
  }
  auto ml_kem = base64::decode(ml_kem_768_base64);
  if (!ml_kem) return std::unexpected(AtRestError::envelope_decode("recipient ml-kem base64: " + ml_kem.error().to_string()));
  auto grant = dadur_crypto::key_grant::wrap_dek_for_recipient_v2(Key32(x25519->data(), 32), *ml_kem, dek);
  if (!grant) return std::unexpected(AtRestError::crypto_failed("key_grant v2 wrap: " + grant.error().to_string()));
  const json::Object envelope{
      {"algorithm", std::string(ENVELOPE_V2_ALGORITHM)},
      {"ciphertext_b64", base64::encode(grant->ciphertext)},
      {"ephemeral_x25519_public_key_b64", base64::encode(grant->ephemeral_x25519_public_key)},
      {"ml_kem_ciphertext_b64", base64::encode(grant->ml_kem_ciphertext)},
      {"nonce_b64", base64::encode(grant->nonce)},
  };
  return json::to_text(json::Value(envelope));
}

std::expected<Dek, AtRestError> unwrap_dek_for_persist(Key32 content_master, std::string_view wrapped_dek) {
  constexpr std::size_t nonce_len = dadur_crypto::aes_gcm::NONCE_LEN;
  auto raw = base64::decode(wrapped_dek);
  if (!raw) return std::unexpected(AtRestError::envelope_decode("self-wrap base64: " + raw.error().to_string()));
  if (raw->size() < nonce_len) {
    return std::unexpected(AtRestError::envelope_decode(
        fmt::format("self-wrap is {} bytes, shorter than the {}-byte nonce", raw->size(), nonce_len)));
  }
  const dadur_crypto::aes_gcm::Nonce nonce(raw->data(), nonce_len);
  auto opened = dadur_crypto::aes_gcm::decrypt(content_master, nonce, dadur_base::ByteView(*raw).subspan(nonce_len));
  if (!opened) return std::unexpected(AtRestError::crypto_failed("aes-gcm unwrap dek: " + opened.error().to_string()));
  if (opened->size() != 32) {
    return std::unexpected(
        AtRestError::length_mismatch(fmt::format("unwrapped DEK is {} bytes, expected 32", opened->size())));
  }
  return Dek(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

namespace orchestrate {

BlobError map_dir_err(const Error& error) { return BlobError::backend("at-rest cascade directory: " + error.to_string()); }

BlobError map_at_rest_err(const AtRestError& error) {
  return BlobError::backend("at-rest cascade crypto: " + error.to_string());
}

std::expected<RekeyResult, BlobError> rekey_for_newcomers(
    const engine::BackendDispatch& backend, const dadur_keyring::storage::SecureBlobStorage* master_storage,
    std::string_view cohort_scope, std::span<const std::string> current_recipients,
    std::span<const Newcomer> newcomers) {
  if (cohort_scope != "self" && cohort_scope != "family") {
    return std::unexpected(BlobError::invalid_argument(fmt::format(
        "rekey_for_newcomers is only for self/family, got cohort_scope {}", dadur_base::debug_quote(cohort_scope))));
  }
  struct Usable {
    std::string key_id;
    types::EncryptionPubkeys keys;
  };
  std::vector<Usable> usable;
  RekeyResult result;
  for (const auto& n : newcomers) {
    if (auto keys = community_dek::orchestrate::usable_keys(n.encryption_pubkeys)) {
      usable.push_back({n.occurrence_key_id, std::move(*keys)});
    } else {
      result.excluded_key_ids.push_back(n.occurrence_key_id);
    }
  }

  std::vector<blobs::Sha256> visible;
  if (!current_recipients.empty()) {
    auto listed = engine::at_rest_store::list_at_rest_blobs_for_recipients(backend, cohort_scope, current_recipients);
    if (!listed) return std::unexpected(std::move(listed.error()));
    visible = std::move(*listed);
  }
  result.blobs_in_scope = visible.size();
  for (const auto& u : usable) result.grant_counts.emplace_back(u.key_id, 0);
  if (usable.empty() || visible.empty()) return result;

  auto master = engine::load_or_init_content_master(backend, master_storage);
  if (!master) return std::unexpected(std::move(master.error()));

  for (const auto& address : visible) {
    auto holders = engine::at_rest_store::list_at_rest_grant_recipients(backend, address, PERSIST_SELF_RECIPIENT);
    if (!holders) return std::unexpected(std::move(holders.error()));
    const std::unordered_set<std::string> held(holders->begin(), holders->end());
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < usable.size(); ++i) {
      if (!held.contains(usable[i].key_id)) missing.push_back(i);
    }
    if (missing.empty()) continue;

    auto retention = engine::at_rest_store::get_at_rest_grant(backend, address, PERSIST_SELF_RECIPIENT);
    if (!retention) return std::unexpected(std::move(retention.error()));
    if (!*retention) {
      return std::unexpected(BlobError::backend(fmt::format(
          "rekey: at-rest blob {} in the cohort-visibility set has no persist self-retention row (corrupt cascade state)",
          dadur_base::hex::encode(address))));
    }
    auto dek = unwrap_dek_for_persist(master->span(), (*retention)->wrapped_dek);
    if (!dek) return std::unexpected(map_at_rest_err(dek.error()));

    for (const std::size_t i : missing) {
      auto envelope = wrap_dek_v2(usable[i].keys.x25519_base64, usable[i].keys.ml_kem_768_base64, dek->span());
      if (!envelope) return std::unexpected(map_at_rest_err(envelope.error()));
      auto put = engine::at_rest_store::put_at_rest_grant(backend, address, usable[i].key_id, WRAP_ALGORITHM_V2,
                                                          *envelope, cohort_scope);
      if (!put) return std::unexpected(std::move(put.error()));
      ++result.grant_counts[i].second;
    }
  }
  return result;
}

}  // namespace orchestrate
}  // namespace dadur_persist::federation::at_rest_cascade

namespace dadur_persist::federation::community_dek::orchestrate {

std::optional<types::EncryptionPubkeys> usable_keys(const std::optional<types::EncryptionPubkeys>& keys) {
  if (!keys || keys->x25519_base64.empty() || keys->ml_kem_768_base64.empty()) return std::nullopt;
  return keys;
}

}  // namespace dadur_persist::federation::community_dek::orchestrate
