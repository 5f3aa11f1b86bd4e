// File helpers of the storage directory: hexadecimal file names and whole-file replacement
// through a temporary file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/bytes.hpp"
#include "dadezaver-std/src/error.hpp"

namespace dadezaver_std::storage {

// Two lower-case digits per byte.
std::string hex_encode(dadur_base::ByteView bytes);
// Even length, hexadecimal digits of either case only; anything else gives nothing.
std::optional<dadur_base::Bytes> hex_decode(std::string_view text);

// The path with its extension set to "tmp" ("known_destinations" gives "known_destinations.tmp").
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Writes `bytes` to the temporary path, then renames it over `path`, so readers see the old or
// the new content. Errors: Storage "Failed to write temp file: {}" / "Failed to rename temp
// file: {}" (the temporary file stays then).
std::expected<void, error::Error> atomic_write(const std::filesystem::path& path, dadur_base::ByteView bytes);

// The same for files that hold private keys: owner-only from creation, synced before the
// rename (base's secret files).
std::expected<void, error::Error> atomic_write_private(const std::filesystem::path& path, dadur_base::ByteView bytes);

// Reads a whole file: nothing when it does not exist, Storage with the system's text on any
// other failure.
std::expected<std::optional<dadur_base::Bytes>, error::Error> read_file(const std::filesystem::path& path);

}  // namespace dadezaver_std::storage
