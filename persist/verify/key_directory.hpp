// What verification needs of the federation directory: the key record stored under a key
// identifier. The directory's SQL back ends implement this lookup; verification and the
// fountain admission gate only call it.
//
// The lookup blocks the calling thread until the store answers, like every store operation;
// asynchronous callers run it on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dadur_persist::verify::key_directory {

// The public keys of a federation key row.
struct KeyRecord {
  std::string key_id;
  // Standard base64 of the 32-byte Ed25519 public key.
  std::string pubkey_ed25519_base64;
  // Standard base64 of the 1952-byte ML-DSA-65 public key; absent while the key is
  // hybrid-pending.
  std::optional<std::string> pubkey_ml_dsa_65_base64;

  bool operator==(const KeyRecord&) const = default;
};

// A failure of the directory's store, carrying the directory error's display text.
struct DirectoryError {
  std::string text;

  const std::string& to_string() const { return text; }
  bool operator==(const DirectoryError&) const = default;
};

class KeyDirectory {
 public:
  virtual ~KeyDirectory() = default;
  // The key record stored under `key_id`, nothing when there is none.
  virtual std::expected<std::optional<KeyRecord>, DirectoryError> lookup_public_key(std::string_view key_id) const = 0;
};

}  // namespace dadur_persist::verify::key_directory
