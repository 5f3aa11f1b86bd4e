#include "persist/store/public_key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "dadur-crypto/src/ed25519.hpp"
#include "dadur-crypto/src/ml_dsa.hpp"

namespace dadur_persist::store {

Result<backend::Ed25519PublicKey> decode_ed25519_b64(std::string_view text) {
  auto bytes = dadur_base::base64::decode(text, dadur_base::base64::Variant::Standard);
  if (!bytes) return std::unexpected(backend_error(fmt::format("public_key_base64 decode: {}", bytes.error().to_string())));
  if (bytes->size() != dadur_crypto::ed25519::PUBLIC_KEY_LEN) {
    return std::unexpected(
        backend_error(fmt::format("public_key_base64 wrong length: got {}, expected 32", bytes->size())));
  }
  backend::Ed25519PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  if (!dadur_crypto::ed25519::point_decodes(key.bytes)) {
    return std::unexpected(
        backend_error("public_key parse: Ed25519 public key is not a valid curve point encoding"));
  }
  if (auto usable = check_ed25519_key(key); !usable) return std::unexpected(std::move(usable.error()));
  return key;
}

Result<void> check_ed25519_key(const backend::Ed25519PublicKey& key) {
  if (dadur_crypto::ed25519::has_small_order(key.bytes))
    return std::unexpected(backend_error("public_key parse: Ed25519 public key has small order"));
  return {};
}

Result<dadur_base::Bytes> decode_ml_dsa_65_b64(std::string_view text) {
  auto bytes = dadur_base::base64::decode(text, dadur_base::base64::Variant::Standard);
  if (!bytes) {
    return std::unexpected(backend_error(fmt::format("pubkey_ml_dsa_65_base64 decode: {}", bytes.error().to_string())));
  }
  if (bytes->size() != dadur_crypto::ml_dsa::PUBLIC_KEY_LEN) {
    return std::unexpected(backend_error(
        fmt::format("pubkey_ml_dsa_65_base64 wrong length: got {}, expected {}", bytes->size(), dadur_crypto::ml_dsa::PUBLIC_KEY_LEN)));
  }
  return std::move(*bytes);
}

}  // namespace dadur_persist::store
