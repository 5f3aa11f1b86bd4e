// The halt latch: once the roriri holders' constitutional halt is honoured, a record of it is
// written into the home directory, and every later start is refused while that file exists. The
// node offers no way to remove it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace dadur_server::roriri_halt {

inline constexpr const char* LATCH_FILE_NAME = "VARUDOZA_DIZOZA_HALT";

struct HaltRecord {
  std::string invocation_kind;
  std::string invocation_id;
  std::vector<std::string> valid_signers;
  std::uint64_t quorum_threshold = 0;
  std::string latched_at;  // RFC 3339, UTC written "+00:00"
};

// `<home>/VARUDOZA_DIZOZA_HALT`.
std::filesystem::path latch_path(const std::filesystem::path& home);

// The record as the latch file holds it: one indented JSON object, members in field order, no
// final line feed.
std::string latch_text(const HaltRecord& record);

// Writes the latch whole (created or truncated, no temporary file) and gives its path. Error:
// "write halt latch {path}: {reason}".
std::expected<std::filesystem::path, std::string> latch_halt(const std::filesystem::path& home, const HaltRecord& record);

// Ok when no entry stands at the latch path (or its metadata cannot be read); otherwise the
// refusal text, naming the path and quoting the file (empty when it cannot be read as text).
std::expected<void, std::string> check_halt_gate(const std::filesystem::path& home);

}  // namespace dadur_server::roriri_halt
