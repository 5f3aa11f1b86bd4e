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

// Why a directory cannot hold secrets.
struct DirectoryError {
  enum class Kind {
    Create,    // it (or a missing parent) could not be made: `code` says why
    Inspect,   // its status could not be read: `code` says why
    NotADirectory,
    Writable,  // group or others may write to it: `mode` holds its permission bits
  };
  Kind kind;
  std::filesystem::path path;
  std::error_code code;
  unsigned mode = 0;

  // "Permission denied (os error 13)", "/x is not a directory", "/x is writable by group or
  // others (mode 0777)".
  std::string to_string() const;
};

// Makes `dir` ready to hold secret files: creates it and its missing parents owner-only (mode
// 0700, whatever the umask), then refuses it when it is not a directory or when group or others
// may write to it (they could replace or remove the files in it). An existing directory keeps
// its mode.
std::expected<void, DirectoryError> ensure_private_directory(const std::filesystem::path& dir);

}  // namespace dadur_base::secret_file
