// The node's transport identity file: exactly 64 bytes, the X25519 private key followed by the
// Ed25519 seed; owner-only, written through a synced temporary file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "dadezaver-core/src/identity.hpp"

namespace dadezaver_std::file_identity_store {

class FileIdentityStore {
 public:
  explicit FileIdentityStore(const std::filesystem::path& storage_dir) : path_(storage_dir / "transport_identity") {}
  const std::filesystem::path& path() const { return path_; }

  struct Loaded {
    std::optional<dadezaver_core::identity::Identity> identity;  // none: missing or unusable
    std::optional<std::size_t> wrong_size;                       // set when the file had another length
  };
  // A missing file gives no identity; another length logs "transport_identity has wrong size:
  // {} (expected {})" and gives none; other read failures are returned.
  std::expected<Loaded, std::error_code> load() const;

  // Writes the identity's private key; an identity without one fails ("NoPrivateKey").
  std::expected<void, std::error_code> save(const dadezaver_core::identity::Identity& identity) const;

  // Moves an unusable file aside to "transport_identity.invalid-<unix seconds>" (kept, never
  // overwritten) and returns the new path.
  std::expected<std::filesystem::path, std::error_code> set_aside() const;

  // Overwrites the file with zeros, syncs and unlinks it; a missing file is fine.
  std::expected<void, std::error_code> wipe() const;

 private:
  std::filesystem::path path_;
};

}  // namespace dadezaver_std::file_identity_store
