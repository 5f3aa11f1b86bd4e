#include "persist/federation/admission.hpp"

#include <array>

#include <fmt/format.h>

#include "base/src/base64.hpp"

namespace dadur_persist::federation::admission {

std::expected<void, Error> check_device_class(std::string_view device_class) {
  static constexpr std::array<std::string_view, 6> CLASSES = {"phone", "laptop", "server", "embedded", "agent", "service"};
  for (auto c : CLASSES) {
    if (c == device_class) return {};
  }
  return std::unexpected(Error(Error::DeviceClassRejected{std::string(device_class)}));
}

std::expected<void, Error> check_encryption_pubkey(std::string_view label, std::string_view key_base64,
                                                   std::size_t expected_len) {
  auto raw = dadur_base::base64::decode(key_base64, dadur_base::base64::Variant::Standard);
  if (!raw) {
    return std::unexpected(
        invalid_argument(fmt::format("encryption_pubkeys.{} not valid base64: {}", label, raw.error().to_string())));
  }
  if (raw->size() != expected_len) {
    return std::unexpected(invalid_argument(
        fmt::format("encryption_pubkeys.{} must be {} raw bytes, got {}", label, expected_len, raw->size())));
  }
  return {};
}

std::expected<void, Error> check_encryption_pubkeys(const types::EncryptionPubkeys& keys) {
  if (auto x = check_encryption_pubkey("x25519_base64", keys.x25519_base64, X25519_PUBLIC_KEY_LEN); !x) return x;
  return check_encryption_pubkey("ml_kem_768_base64", keys.ml_kem_768_base64, ML_KEM_768_PUBLIC_KEY_LEN);
}

std::expected<void, Error> validate_trust_grant(const types::TrustGrant& grant) {
  if (grant.key.empty()) return std::unexpected(invalid_argument("grant.key must be non-empty"));
  if (grant.trusted_by.empty()) return std::unexpected(invalid_argument("grant.trusted_by must be non-empty"));
  if (grant.trusted_by == grant.key) {
    return std::unexpected(invalid_argument(
        fmt::format("grant.trusted_by must differ from grant.key (no self-trust); got {}", grant.key)));
  }
  if (grant.trust_relationship == types::TrustRelationship::Registry &&
      (!grant.trust_domains || grant.trust_domains->empty())) {
    return std::unexpected(invalid_argument("Registry-relationship grants require a non-empty trust_domains list"));
  }
  if (grant.trust_relationship == types::TrustRelationship::Direct && grant.trust_domains) {
    return std::unexpected(invalid_argument("Direct-relationship grants must have trust_domains=None"));
  }
  return {};
}

}  // namespace dadur_persist::federation::admission
