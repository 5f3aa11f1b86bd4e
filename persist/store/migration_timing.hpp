// Timing of a successful migration phase, optionally appended as one JSON line to the file
// named by DADUR_PERSIST_MIGRATION_TIMING_LOG ("{pid}" in the value becomes the process id;
// without it ".<pid>" is appended):
//   {"unix_ms":1714564800000,"backend":"sqlite","total_wall_us":5123,"applied_count":2,"applied_versions":"88,89"}
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "persist/store/migration_runner.hpp"

namespace dadur_persist::store::sqlite {
class Connection;
}

namespace dadur_persist::store {

struct MigrationTiming {
  const char* backend = "";  // "postgres" or "sqlite"
  std::chrono::nanoseconds total_wall{0};
  std::uint64_t applied_count = 0;
  std::string applied_versions;  // "1,3,4"; empty when none applied

  static MigrationTiming from_report(const char* backend, std::chrono::nanoseconds total_wall,
                                     const migration::Report& report);

  // Starts the clock, runs the SQLite runner on `connection` and times it.
  static std::expected<MigrationTiming, migration::ToolError> from_run(const char* backend,
                                                                       sqlite::Connection& connection);
};

namespace migration_timing {

inline constexpr const char* ENV_VAR = "DADUR_PERSIST_MIGRATION_TIMING_LOG";

// The file a process writes to for the variable's value.
std::string file_name_for(std::string_view value, std::int64_t pid);

// The JSON line, line feed included.
std::string format_line(const MigrationTiming& timing, std::int64_t unix_ms);

// Appends the timing line if the environment asks for it. Never fails: errors opening or
// writing the file are discarded.
void append(const MigrationTiming& timing);

}  // namespace migration_timing

}  // namespace dadur_persist::store
