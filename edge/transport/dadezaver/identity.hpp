// The transport's Dadezaver identity, kept across restarts: in a plain owner-only file, or in
// the keyring's transport-identity store, which adopts an identity file left from earlier runs
// once and then wipes that file.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "dadezaver-core/src/identity.hpp"
#include "dadur-keyring/src/transport_identity.hpp"
#include "edge/transport.hpp"

namespace dadur_edge::transport::dadezaver {

// Reads the identity at `path`, or generates one and writes it there (mode 0600, missing
// parent directories created).
std::expected<dadezaver_core::identity::Identity, TransportError> load_or_generate_identity(
    const std::filesystem::path& path);

// The identity stored under `key_id`. When the store has none, an identity file at `path` is
// adopted (stored, read back and compared, then the file is overwritten with zeros, synced and
// removed); with no file either a fresh identity is generated in the store. A file found beside
// an existing item is wiped when it holds the same identity and left in place, with a warning,
// when it holds another one. No file is ever written.
std::expected<dadezaver_core::identity::Identity, TransportError> load_or_adopt_or_generate_identity_with_keystore(
    const std::filesystem::path& path, std::string_view key_id,
    const dadur_keyring::TransportIdentityKeystore& keystore);

// Overwrites the file with zeros, syncs it, removes it and syncs its directory.
std::expected<void, std::error_code> wipe_file(const std::filesystem::path& path);

}  // namespace dadur_edge::transport::dadezaver
