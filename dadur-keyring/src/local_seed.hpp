// The node's local signing identity read from a seed directory: "ed25519.seed" (32 raw bytes)
// and, when present, "ml_dsa_65.seed" for the post-quantum half.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dadur-keyring/src/pqc.hpp"
#include "dadur-keyring/src/software.hpp"

namespace dadur_keyring {

struct LocalSeed {
  Ed25519SoftwareSigner classical;            // alias: the key id
  std::optional<MlDsa65SoftwareSigner> pqc;   // alias: the key id followed by "-pqc"
};

// Errors: OperationFailed "reading Ed25519 local seed from {}: {}" when the Ed25519 seed file
// cannot be read; the signers' own errors for seeds of the wrong length or an unreadable
// post-quantum seed file.
std::expected<LocalSeed, KeyringError> load_local_seed(const std::filesystem::path& seed_dir, std::string_view key_id);

}  // namespace dadur_keyring
