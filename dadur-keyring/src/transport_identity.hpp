// The mesh transport's identity: a 64-byte private key kept as one blob, under the alias the
// caller names, in a SecureBlobStorage.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/src/secret.hpp"
#include "dadur-keyring/src/storage/storage.hpp"

namespace dadur_keyring {

using dadur_base::ByteView;

inline constexpr std::size_t TRANSPORT_IDENTITY_SIZE = 64;

// Shared by its owners across threads; adds no locking of its own.
class TransportIdentityKeystore {
 public:
  virtual ~TransportIdentityKeystore() = default;
  // `identity` must be exactly 64 bytes.
  virtual std::expected<void, KeyringError> store(std::string_view alias, ByteView identity) const = 0;
  // The 64 bytes, or nullopt when the alias has no identity.
  virtual std::expected<std::optional<dadur_base::SecretBytes>, KeyringError> load(std::string_view alias) const = 0;
  // Stores 64 fresh random bytes under the alias, replacing any identity there.
  virtual std::expected<void, KeyringError> generate_and_store(std::string_view alias) const = 0;
  virtual std::expected<void, KeyringError> remove(std::string_view alias) const = 0;
  virtual bool is_hardware_backed() const = 0;
};

class BlobTransportKeystore final : public TransportIdentityKeystore {
 public:
  explicit BlobTransportKeystore(std::unique_ptr<storage::SecureBlobStorage> storage) : storage_(std::move(storage)) {}

  std::expected<void, KeyringError> store(std::string_view alias, ByteView identity) const override;
  std::expected<std::optional<dadur_base::SecretBytes>, KeyringError> load(std::string_view alias) const override;
  std::expected<void, KeyringError> generate_and_store(std::string_view alias) const override;
  std::expected<void, KeyringError> remove(std::string_view alias) const override { return storage_->remove(alias); }
  bool is_hardware_backed() const override { return storage_->is_hardware_backed(); }

 private:
  std::unique_ptr<storage::SecureBlobStorage> storage_;
};

}  // namespace dadur_keyring
