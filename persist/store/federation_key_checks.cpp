#include "persist/store/federation_key_checks.hpp"

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "dadur-crypto/src/ed25519.hpp"

namespace dadur_persist::store::federation_keys {

namespace {

constexpr std::size_t ML_DSA_65_PUBLIC_KEY_LEN = 1952;
constexpr std::size_t ML_DSA_65_SIGNATURE_LEN = 3309;

}  // namespace

std::expected<void, federation::Error> check_pqc_half(std::string_view pubkey, std::string_view signature) {
  auto key = dadur_base::base64::decode(pubkey);
  if (!key) {
    return std::unexpected(
        federation::invalid_argument(fmt::format("pubkey_ml_dsa_65_base64 not valid base64: {}", key.error().to_string())));
  }
  if (key->size() != ML_DSA_65_PUBLIC_KEY_LEN) {
    return std::unexpected(federation::invalid_argument(fmt::format(
        "pubkey_ml_dsa_65_base64 must be {} raw bytes, got {}", ML_DSA_65_PUBLIC_KEY_LEN, key->size())));
  }
  return check_pqc_signature(signature);
}

std::expected<void, federation::Error> check_pqc_signature(std::string_view signature) {
  auto sig = dadur_base::base64::decode(signature);
  if (!sig) {
    return std::unexpected(
        federation::invalid_argument(fmt::format("scrub_signature_pqc not valid base64: {}", sig.error().to_string())));
  }
  if (sig->size() != ML_DSA_65_SIGNATURE_LEN) {
    return std::unexpected(federation::invalid_argument(
        fmt::format("scrub_signature_pqc must be {} raw bytes, got {}", ML_DSA_65_SIGNATURE_LEN, sig->size())));
  }
  return {};
}

std::expected<dadur_base::Bytes, federation::Error> registration_content_hash(const federation::types::KeyRecord& record) {
  auto content_hash = dadur_base::hex::decode(record.original_content_hash);
  if (!content_hash) {
    return std::unexpected(
        federation::invalid_argument(fmt::format("original_content_hash hex decode: {}", content_hash.error().to_string())));
  }
  if (record.algorithm != "hybrid") {
    return std::unexpected(
        federation::invalid_argument(fmt::format("algorithm must be 'hybrid' (got '{}')", record.algorithm)));
  }
  // Under a key of small order a forged signature verifies for every message: such a key never
  // enters the directory.
  if (auto ed = dadur_base::base64::decode(record.pubkey_ed25519_base64);
      ed && ed->size() == dadur_crypto::ed25519::PUBLIC_KEY_LEN &&
      dadur_crypto::ed25519::has_small_order(std::span<const std::uint8_t, dadur_crypto::ed25519::PUBLIC_KEY_LEN>(
          ed->data(), dadur_crypto::ed25519::PUBLIC_KEY_LEN))) {
    return std::unexpected(federation::invalid_argument(
        fmt::format("pubkey_ed25519_base64 of key_id {} is an Ed25519 key of small order", record.key_id)));
  }
  return std::move(*content_hash);
}

}  // namespace dadur_persist::store::federation_keys
