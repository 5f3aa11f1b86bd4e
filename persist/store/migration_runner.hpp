// The migration tool: applies numbered SQL migrations in ascending version order and records
// each in a history table, refusing a database whose history no longer matches the program.
//
// A migration is named "V" + version digits + "__" + a snake_case name (V001__trace_events is
// version 1, name "trace_events"). Each pending migration runs in its own transaction together
// with the insertion of its history row (version, name, UTC time of application, checksum).
// A run aborts, applying nothing, when an applied migration's name or checksum differs from the
// program's ("divergent"), when an applied version is unknown to the program, or when a pending
// version is not above the highest applied one ("missing"). The checksum is SipHash-1-3 with a
// zero key over name + 0xFF, the version as 4 little-endian bytes, and the SQL text + 0xFF.
//
// The dialects plug in through `MigrationConnection`; the embedded sets and their runners are in
// persist/store/embedded_migrations.hpp, the one-call entry points in persist/store/migrate.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dadur_persist::migrations {
struct EmbeddedFile;
}

namespace dadur_persist::store::migration {

struct Migration {
  std::int32_t version = 0;
  std::string name;      // the part after "__"
  std::string_view sql;  // one batch of semicolon-separated statements

  // "V" + the version without leading zeros + "__" + name, e.g. "V42__trace_events_analytics_indexes".
  std::string display() const;
  std::uint64_t checksum() const;
};

std::uint64_t checksum(std::string_view name, std::int32_t version, std::string_view sql);

// A database driver's failure, with the SQLSTATE a PostgreSQL server reported (if any).
struct DriverError {
  std::string text;
  std::optional<std::string> sqlstate;
};

// The tool's failure. `text` is the tool's own wording; `cause` is the driver failure beneath
// it, if a statement or the connection failed.
struct ToolError {
  enum class Kind { Divergent, Missing, Repeated, BadName, Driver };
  Kind kind;
  std::string text;
  std::optional<DriverError> cause;

  const std::string& to_string() const { return text; }
};

// The SQLSTATE carried by the error's cause chain, if any.
std::optional<std::string> extract_sqlstate(const ToolError& error);

struct AppliedRow {
  std::int32_t version = 0;
  std::string name;
  std::string applied_on;
  std::string checksum;  // decimal text of the unsigned 64-bit checksum
};

// What the tool needs of one database connection. The tool never shares it across threads.
class MigrationConnection {
 public:
  virtual ~MigrationConnection() = default;
  // Executes one text of semicolon-separated statements.
  virtual std::expected<void, DriverError> execute_batch(std::string_view sql) = 0;
  virtual std::expected<void, DriverError> begin() = 0;
  virtual std::expected<void, DriverError> commit() = 0;
  // Rolls back whatever transaction is open; failures are ignored.
  virtual void rollback() = 0;
  // All rows of the history table `table`, ordered by version.
  virtual std::expected<std::vector<AppliedRow>, DriverError> read_history(std::string_view table) = 0;
  virtual std::expected<void, DriverError> insert_history(std::string_view table, const AppliedRow& row) = 0;
};

struct Report {
  std::vector<Migration> applied;  // in the order applied

  std::string applied_versions() const;  // "1,3,4" (empty when none)
};

inline constexpr std::string_view HISTORY_TABLE = "dadur_persist_schema_history";

class Runner {
 public:
  // Builds the list from embedded files; a file name that is not V<digits>__<name> makes every
  // run fail (the build already refuses such names).
  static Runner from_files(std::span<const migrations::EmbeddedFile> files);
  explicit Runner(std::vector<Migration> migrations);

  // The history table (default `dadur_persist_schema_history`).
  Runner& set_migration_table_name(std::string name);
  // Applies pending migrations up to and including `version` only (default: all of them).
  Runner& set_target(std::int32_t version);

  const std::vector<Migration>& migrations() const { return migrations_; }

  std::expected<Report, ToolError> run(MigrationConnection& connection) const;

 private:
  std::vector<Migration> migrations_;
  std::optional<ToolError> setup_error_;
  std::string table_ = std::string(HISTORY_TABLE);
  std::optional<std::int32_t> target_;
};

// Parses "V001__trace_events"; nothing for any other form.
std::optional<Migration> parse_migration_name(std::string_view file_name);

}  // namespace dadur_persist::store::migration
