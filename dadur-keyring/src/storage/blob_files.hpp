// The blob files both blob stores keep: "{alias}.{key id}.blob" in the storage directory, with
// the key id's nine file-name-unsafe characters / \ : * ? " < > | replaced by "_".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/secret_file.hpp"
#include "dadur-keyring/src/error.hpp"

namespace dadur_keyring::storage::blob_files {

std::string sanitize_key_id(std::string_view key_id);

std::filesystem::path blob_path(const std::filesystem::path& dir, std::string_view alias, std::string_view key_id);

bool exists(const std::filesystem::path& path);

// Removes the blob file; nothing there is success. Logs "Deleted blob" to `log_target`.
std::expected<void, KeyringError> remove(const std::filesystem::path& path, std::string_view key_id,
                                         std::string_view log_target);

// The key ids of the alias's blob files, in the directory's enumeration order.
std::expected<std::vector<std::string>, KeyringError> list_keys(const std::filesystem::path& dir,
                                                                std::string_view alias);

// `[ "a", "b" ]` in quoted form; the empty list when listing failed.
std::string key_list_text(const std::expected<std::vector<std::string>, KeyringError>& keys);

// Creates the storage directory with its parents, owner-only (0700); refuses a directory that
// group or others may write to ("Refusing to use storage directory: {}").
std::expected<void, KeyringError> create_storage_dir(const std::filesystem::path& dir);

// The error for a failed blob write: `create_text` for the temporary file's creation ("Failed
// to create blob file" or "Failed to write blob"), "Failed to write blob" for writing and
// flushing, "Failed to rename blob" for moving it into place.
KeyringError write_error(const dadur_base::secret_file::Error& e, std::string_view create_text);

}  // namespace dadur_keyring::storage::blob_files
