// Files that hold secrets (keys, seeds, master keys, sealed blobs).
//
// Every file written here is owner-only (mode 0600) from the moment it exists: it is created
// under an exclusive temporary name with that mode, and a failure to set the mode is an error.
// Two ways to put a file in place:
//   - create_new: first creation. The temporary file is linked to the final name without ever
//     replacing an entry that is already there, so a key another process created meanwhile is
//     never overwritten; the caller re-reads the existing file when told it lost the race.
//   - replace: deliberate replacement. Temporary file, fsync, rename over the final name, so a
//     reader (or a crash) sees either the old or the new complete content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/src/bytes.hpp"
#include "base/src/secret.hpp"

namespace dadur_base::secret_file {

struct Error {
  enum class Step { CreateTemporary, SetMode, Write, Sync, Link, Rename, Read };
  Step step;
  std::error_code code;

  // The operating system's text, e.g. "Permission denied (os error 13)".
  std::string to_string() const;
};

// An operating system error as the messages show it: "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& code);

// Reads a whole file into a buffer that is wiped when released.
std::expected<SecretBytes, Error> read(const std::filesystem::path& path);

// Writes `data` at `path` only when no entry exists there. Returns true when the file was
// created, false when something was already at `path` (left untouched). The parent directory
// must exist.
std::expected<bool, Error> create_new(const std::filesystem::path& path, ByteView data);

// Replaces (or creates) `path` atomically with `data`.
std::expected<void, Error> replace(const std::filesystem::path& path, ByteView data);

}  // namespace dadur_base::secret_file
