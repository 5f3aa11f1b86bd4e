// The migration files of both dialects, compiled into the program (persist/migrations/
// {postgres,sqlite}/duzi/V<NNN>__<name>.sql). Nothing is read from disk at run time.
#pragma once

#include <span>
#include <string_view>

namespace dadur_persist::migrations {

struct EmbeddedFile {
  std::string_view file_name;  // the file's name without ".sql", e.g. "V001__trace_events"
  std::string_view sql;        // the file's bytes, unchanged
};

// In ascending file-name order.
std::span<const EmbeddedFile> postgres_files();
std::span<const EmbeddedFile> sqlite_files();

}  // namespace dadur_persist::migrations
