#include "dadur-keyring/src/transport_identity.hpp"

#include <fmt/format.h>

#include "dadur-crypto/src/random.hpp"

namespace dadur_keyring {

std::expected<void, KeyringError> BlobTransportKeystore::store(std::string_view alias, ByteView identity) const {
  if (identity.size() != TRANSPORT_IDENTITY_SIZE)
    return std::unexpected(KeyringError::invalid_key(fmt::format("transport identity {} is {} bytes, expected {}", alias,
                                                                 identity.size(), TRANSPORT_IDENTITY_SIZE)));
  return storage_->store(alias, identity);
}

std::expected<std::optional<dadur_base::SecretBytes>, KeyringError> BlobTransportKeystore::load(
    std::string_view alias) const {
  auto blob = storage_->load(alias);
  if (!blob) {
    if (blob.error().kind() == KeyringError::Kind::KeyNotFound) return std::nullopt;
    return std::unexpected(blob.error());
  }
  if (blob->size() != TRANSPORT_IDENTITY_SIZE)
    return std::unexpected(KeyringError::invalid_key(
        fmt::format("transport identity {} is {} bytes, expected {}", alias, blob->size(), TRANSPORT_IDENTITY_SIZE)));
  return std::optional<dadur_base::SecretBytes>(std::move(*blob));
}

std::expected<void, KeyringError> BlobTransportKeystore::generate_and_store(std::string_view alias) const {
  dadur_base::SecretBytes identity(TRANSPORT_IDENTITY_SIZE);
  if (auto r = dadur_crypto::random::fill(identity.span()); !r)
    return std::unexpected(KeyringError::key_generation_failed(r.error().to_string()));
  return storage_->store(alias, identity);
}

}  // namespace dadur_keyring
