// A thin owner of one SQLite connection and its prepared statements, with the value helpers
// the SQLite back end's row readers and writers share.
//
//   auto stmt = DADUR_TRY(conn.prepare("SELECT key_id FROM federation_keys WHERE key_id = ?1"));
//   DADUR_TRY_VOID(stmt.bind(1, key_id));
//   while (DADUR_TRY(stmt.step())) { auto id = stmt.column_text(0); ... }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/store/migration_runner.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dadur_persist::store::sqlite {

// A failure of the SQLite layer: its result code and its message (the display text).
struct SqliteError {
  int code = 0;
  std::string message;

  const std::string& to_string() const { return message; }
};

// A value bound to, or read from, a statement: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, dadur_base::Bytes>;

// none gives NULL; some text gives a TEXT value holding a copy (an empty text stays TEXT).
Value opt_text(const std::optional<std::string>& value);
Value opt_text(std::optional<std::string_view> value);

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional parameters count from 1 (?1, ?2, ...).
  std::expected<void, SqliteError> bind(int index, const Value& value);
  std::expected<void, SqliteError> bind(int index, std::string_view text);
  std::expected<void, SqliteError> bind(int index, std::int64_t value);
  std::expected<void, SqliteError> bind(int index, double value);
  std::expected<void, SqliteError> bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  std::expected<bool, SqliteError> step();
  std::expected<void, SqliteError> reset();

  // Reading the current row.
  int column_count() const;
  std::string_view column_name(int index) const;
  // The index of the column with this name, if the row has one.
  std::optional<int> column_index(std::string_view name) const;
  Value column_value(int index) const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
  static constexpr int OPEN_FLAGS = 0x8046;

  static std::expected<Connection, SqliteError> open(const std::string& path, int flags = OPEN_FLAGS);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a text of semicolon-separated statements; rows they return are ignored.
  std::expected<void, SqliteError> execute_batch(std::string_view sql);
  // Prepares one statement; anything after its first statement is refused.
  std::expected<Statement, SqliteError> prepare(std::string_view sql);

  // True inside an explicit transaction (not in autocommit mode).
  bool in_transaction() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  SqliteError error(int code) const;

  sqlite3* db_ = nullptr;
};

// The migration tool's view of a connection: BEGIN DEFERRED ... COMMIT around each migration.
class ConnectionMigrator final : public migration::MigrationConnection {
 public:
  explicit ConnectionMigrator(Connection& connection) : conn_(connection) {}

  std::expected<void, migration::DriverError> execute_batch(std::string_view sql) override;
  std::expected<void, migration::DriverError> begin() override;
  std::expected<void, migration::DriverError> commit() override;
  void rollback() override;
  std::expected<std::vector<migration::AppliedRow>, migration::DriverError> read_history(
      std::string_view table) override;
  std::expected<void, migration::DriverError> insert_history(std::string_view table,
                                                             const migration::AppliedRow& row) override;

 private:
  Connection& conn_;
};

// The SQLite layer's errors of the row helpers below.
SqliteError invalid_column_name(std::string_view name);
SqliteError invalid_column_type(int index, std::string_view name, std::string_view type);

// Reads a nullable boolean column (stored as INTEGER) by name: NULL gives none, an INTEGER
// gives true for every value but 0; REAL, TEXT and BLOB are an invalid-column-type error.
std::expected<std::optional<bool>, SqliteError> sqlite_opt_bool(const Statement& row, std::string_view column);

// Reads a stored time as a UTC instant: RFC 3339 text, or SQLite's own forms
// "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD HH:MM:SS.SSS" (which denote UTC). Any other text is
// an error carrying the date-time reader's reason.
std::expected<dadur_base::rfc3339::Instant, dadur_base::rfc3339::ParseError> parse_rfc3339(std::string_view text);

// A mapping from an SQLite error to the text "{context}: {SQLite error}", built before the step
// it guards; the derived-records store wraps the text into its back-end variant.
inline auto sqlite_error_context(std::string context) {
  return [context = std::move(context)](const SqliteError& e) { return context + ": " + e.message; };
}

}  // namespace dadur_persist::store::sqlite
