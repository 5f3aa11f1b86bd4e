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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The storage class of a column value in the current row.
enum class Storage { Null, Integer, Real, Text, Blob };

// "Null", "Integer", "Real", "Text", "Blob".
std::string_view to_string(Storage storage);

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
  // A text bound without a copy: its bytes must stay in place until the statement is reset or
  // bound again.
  std::expected<void, SqliteError> bind_text_static(int index, std::string_view text);
  std::expected<void, SqliteError> bind(int index, std::int64_t value);
  std::expected<void, SqliteError> bind(int index, double value);
  std::expected<void, SqliteError> bind_null(int index);
  // A BLOB; an empty byte string stays an empty BLOB, never NULL.
  std::expected<void, SqliteError> bind_blob(int index, dadur_base::ByteView bytes);

  // How many parameters the statement declares (the largest ?N).
  int parameter_count() const;

  // Steps once: true when a row is ready, false when the statement is done.
  std::expected<bool, SqliteError> step();
  std::expected<void, SqliteError> reset();

  // Reading the current row.
  int column_count() const;
  std::string_view column_name(int index) const;
  // The index of the column with this name, if the row has one.
  std::optional<int> column_index(std::string_view name) const;
  Value column_value(int index) const;
  Storage column_storage(int index) const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  // The bytes of a TEXT value, valid until the statement steps, resets or is read otherwise.
  std::string_view column_text_view(int index) const;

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
  // The most parameters one statement may take (SQLITE_LIMIT_VARIABLE_NUMBER).
  int variable_limit() const;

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

// Runs `work()` inside "BEGIN DEFERRED" ... "COMMIT". After a failure of the work or of the
// COMMIT, a transaction still open is rolled back (a failure of that ROLLBACK is ignored); a
// failed BEGIN is returned without a rollback attempt. `work` returns std::expected<T, E>; a
// failed BEGIN or COMMIT becomes `to_error(SqliteError)` (by default the SqliteError itself).
template <typename F, typename ToError>
auto run_transaction(Connection& conn, F&& work, ToError&& to_error) -> decltype(work()) {
  if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) return std::unexpected(to_error(std::move(begun.error())));
  auto result = std::forward<F>(work)();
  if (result) {
    if (auto committed = conn.execute_batch("COMMIT"); !committed) {
      result = std::unexpected(to_error(std::move(committed.error())));
    }
  }
  if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  return result;
}

template <typename F>
auto run_transaction(Connection& conn, F&& work) -> decltype(work()) {
  return run_transaction(conn, std::forward<F>(work), [](SqliteError e) { return e; });
}

// The failures of reading a row. Each names the column by its 0-based position in the result
// (and by name where it says so):
//   invalid_column_name  the result has no column of that name
//   invalid_column_type  the value's storage class is not one the read takes
//   conversion_failure   the value has the right class but does not convert ("unknown ...: X")
//   integer_out_of_range an INTEGER outside the range of the field
SqliteError invalid_column_name(std::string_view name);
SqliteError invalid_column_type(int index, std::string_view name, std::string_view type);
SqliteError conversion_failure(int index, Storage storage, std::string_view message);
SqliteError integer_out_of_range(int index, std::int64_t value);

// The failure of a single-row read whose statement returned no row.
SqliteError no_rows();
bool is_no_rows(const SqliteError& error);

// Binds `params` to ?1, ?2, ... (refusing a count that differs from the statement's own, before
// anything runs), steps once and reads column 0 of the first row: TEXT holding valid UTF-8 for
// std::string, INTEGER for std::int64_t. No row is the no_rows() failure. The statement is reset
// afterwards; rows after the first are never read.
template <typename T>
std::expected<T, SqliteError> query_one_column(Statement& stmt, std::span<const Value> params);
extern template std::expected<std::string, SqliteError> query_one_column<std::string>(Statement&,
                                                                                      std::span<const Value>);
extern template std::expected<std::int64_t, SqliteError> query_one_column<std::int64_t>(Statement&,
                                                                                        std::span<const Value>);

// Binds `params` as query_one_column does.
std::expected<void, SqliteError> bind_all(Statement& stmt, std::span<const Value> params);

// Steps a bound statement to its end and collects column 0 of every row as text (TEXT storage,
// valid UTF-8); the first failure ends the read and no list is returned.
std::expected<std::vector<std::string>, SqliteError> collect_text_column(Statement& stmt);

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
