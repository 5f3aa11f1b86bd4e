#include "persist/store/sqlite/connection.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <fmt/format.h>

#include "base/src/result.hpp"
#include "base/src/utf8.hpp"

namespace dadur_persist::store::sqlite {

namespace {

migration::DriverError to_driver(SqliteError e) { return migration::DriverError{std::move(e.message), std::nullopt}; }

bool only_whitespace(const char* p) {
  for (; p != nullptr && *p != '\0'; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

}  // namespace

Value opt_text(const std::optional<std::string>& value) {
  if (!value) return std::monostate{};
  return *value;
}

Value opt_text(std::optional<std::string_view> value) {
  if (!value) return std::monostate{};
  return std::string(*value);
}

std::string_view to_string(Storage storage) {
  switch (storage) {
    case Storage::Null: return "Null";
    case Storage::Integer: return "Integer";
    case Storage::Real: return "Real";
    case Storage::Text: return "Text";
    case Storage::Blob: return "Blob";
  }
  return "Null";
}

// ---- Statement ---------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

SqliteError Statement::error(int code) const { return SqliteError{code, sqlite3_errmsg(db_)}; }

std::expected<void, SqliteError> Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> std::expected<void, SqliteError> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return bind_null(index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return bind(index, std::string_view(v));
        } else if constexpr (std::is_same_v<T, dadur_base::Bytes>) {
          return bind_blob(index, v);
        } else {
          return bind(index, v);
        }
      },
      value);
}

std::expected<void, SqliteError> Statement::bind_blob(int index, dadur_base::ByteView bytes) {
  // An empty byte string has no data pointer, which SQLite would bind as NULL.
  static constexpr std::uint8_t EMPTY = 0;
  const int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &EMPTY : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_text_static(int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::expected<bool, SqliteError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

std::expected<void, SqliteError> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

std::optional<int> Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  // SQLite compares column names without regard to ASCII case.
  for (int i = 0; i < n; ++i) {
    std::string_view c = column_name(i);
    if (c.size() == name.size() &&
        std::equal(c.begin(), c.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return i;
    }
  }
  return std::nullopt;
}

Storage Statement::column_storage(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Storage::Integer;
    case SQLITE_FLOAT: return Storage::Real;
    case SQLITE_TEXT: return Storage::Text;
    case SQLITE_BLOB: return Storage::Blob;
    default: return Storage::Null;
  }
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  const auto* p = sqlite3_column_text(stmt_, index);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::string_view Statement::column_text_view(int index) const {
  const auto* p = sqlite3_column_text(stmt_, index);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Value Statement::column_value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return column_int64(index);
    case SQLITE_FLOAT:
      return column_double(index);
    case SQLITE_TEXT:
      return column_text(index);
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
      return p == nullptr ? dadur_base::Bytes{} : dadur_base::Bytes(p, p + n);
    }
    default:
      return std::monostate{};
  }
}

// ---- Connection --------------------------------------------------------------------------

namespace {

// A database file is readable by its owner only: a missing one is created empty with mode 0600
// before SQLite opens it (SQLite gives its -wal, -shm and journal files the database file's
// mode), and an existing one of ours, with those files, loses any group or other bits. In-memory
// databases and URIs are left to SQLite.
void make_owner_only(const std::string& path, int flags) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  if ((flags & SQLITE_OPEN_CREATE) != 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & 077) != 0) ::chmod(file.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

std::expected<Connection, SqliteError> Connection::open(const std::string& path, int flags) {
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, fmt::format("path contains a NUL byte at offset {}", nul)});
  }
  make_owner_only(path, flags);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteError Connection::error(int code) const { return SqliteError{code, sqlite3_errmsg(db_)}; }

std::expected<void, SqliteError> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, message != nullptr ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  Statement statement(db_, stmt);
  if (stmt == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "no statement in the text"});
  if (tail != nullptr && tail < sql.data() + sql.size() &&
      !only_whitespace(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "multiple statements provided"});
  }
  return statement;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::variable_limit() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

// ---- the migration tool's view -----------------------------------------------------------

std::expected<void, migration::DriverError> ConnectionMigrator::execute_batch(std::string_view sql) {
  auto r = conn_.execute_batch(sql);
  if (!r) return std::unexpected(to_driver(std::move(r.error())));
  return {};
}

std::expected<void, migration::DriverError> ConnectionMigrator::begin() {
  auto r = conn_.execute_batch("BEGIN DEFERRED;");
  if (!r) return std::unexpected(to_driver(std::move(r.error())));
  return {};
}

std::expected<void, migration::DriverError> ConnectionMigrator::commit() {
  auto r = conn_.execute_batch("COMMIT;");
  if (!r) return std::unexpected(to_driver(std::move(r.error())));
  return {};
}

void ConnectionMigrator::rollback() {
  if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK;");
}

std::expected<std::vector<migration::AppliedRow>, migration::DriverError> ConnectionMigrator::read_history(
    std::string_view table) {
  auto stmt = conn_.prepare(fmt::format("SELECT version, name, applied_on, checksum FROM {} ORDER BY version ASC;", table));
  if (!stmt) return std::unexpected(to_driver(std::move(stmt.error())));
  std::vector<migration::AppliedRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(to_driver(std::move(more.error())));
    if (!*more) break;
    rows.push_back(migration::AppliedRow{static_cast<std::int32_t>(stmt->column_int64(0)), stmt->column_text(1),
                                         stmt->column_text(2), stmt->column_text(3)});
  }
  return rows;
}

std::expected<void, migration::DriverError> ConnectionMigrator::insert_history(std::string_view table,
                                                                               const migration::AppliedRow& row) {
  auto stmt = conn_.prepare(
      fmt::format("INSERT INTO {} (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)", table));
  if (!stmt) return std::unexpected(to_driver(std::move(stmt.error())));
  auto insert = [&]() -> std::expected<void, SqliteError> {
    DADUR_TRY_VOID(stmt->bind(1, static_cast<std::int64_t>(row.version)));
    DADUR_TRY_VOID(stmt->bind(2, std::string_view(row.name)));
    DADUR_TRY_VOID(stmt->bind(3, std::string_view(row.applied_on)));
    DADUR_TRY_VOID(stmt->bind(4, std::string_view(row.checksum)));
    DADUR_TRY_VOID(stmt->step());
    return {};
  };
  if (auto done = insert(); !done) return std::unexpected(to_driver(std::move(done.error())));
  return {};
}

// ---- row helpers -------------------------------------------------------------------------

SqliteError invalid_column_name(std::string_view name) {
  return SqliteError{SQLITE_RANGE, fmt::format("invalid column name: {}", name)};
}

SqliteError invalid_column_type(int index, std::string_view name, std::string_view type) {
  return SqliteError{SQLITE_MISMATCH, fmt::format("invalid column type {} at index {}, name {}", type, index, name)};
}

SqliteError conversion_failure(int index, Storage storage, std::string_view message) {
  return SqliteError{SQLITE_MISMATCH,
                     fmt::format("conversion failure at index {} from {}: {}", index, to_string(storage), message)};
}

SqliteError integer_out_of_range(int index, std::int64_t value) {
  return SqliteError{SQLITE_RANGE, fmt::format("integer {} out of range at index {}", value, index)};
}

namespace {
constexpr int NO_ROWS_CODE = SQLITE_DONE;
}  // namespace

SqliteError no_rows() { return SqliteError{NO_ROWS_CODE, "query returned no rows"}; }

bool is_no_rows(const SqliteError& error) { return error.code == NO_ROWS_CODE; }

std::expected<void, SqliteError> bind_all(Statement& stmt, std::span<const Value> params) {
  const int expected = stmt.parameter_count();
  if (static_cast<std::size_t>(expected) != params.size()) {
    return std::unexpected(SqliteError{
        SQLITE_RANGE, fmt::format("wrong number of parameters: {} given, the statement takes {}", params.size(), expected)});
  }
  for (std::size_t i = 0; i < params.size(); ++i) DADUR_TRY_VOID(stmt.bind(static_cast<int>(i) + 1, params[i]));
  return {};
}

namespace {

std::expected<std::string, SqliteError> read_text_column0(const Statement& stmt) {
  const Storage storage = stmt.column_storage(0);
  if (storage != Storage::Text) return std::unexpected(invalid_column_type(0, stmt.column_name(0), to_string(storage)));
  const std::string_view text = stmt.column_text_view(0);
  if (auto bad = dadur_base::utf8::first_invalid(text)) {
    return std::unexpected(
        conversion_failure(0, storage, fmt::format("invalid utf-8 sequence at byte offset {}", *bad)));
  }
  return std::string(text);
}

}  // namespace

template <typename T>
std::expected<T, SqliteError> query_one_column(Statement& stmt, std::span<const Value> params) {
  auto read = [&]() -> std::expected<T, SqliteError> {
    DADUR_TRY_VOID(bind_all(stmt, params));
    if (!DADUR_TRY(stmt.step())) return std::unexpected(no_rows());
    if constexpr (std::is_same_v<T, std::string>) {
      return read_text_column0(stmt);
    } else {
      const Storage storage = stmt.column_storage(0);
      if (storage != Storage::Integer) {
        return std::unexpected(invalid_column_type(0, stmt.column_name(0), to_string(storage)));
      }
      return stmt.column_int64(0);
    }
  };
  auto value = read();
  (void)stmt.reset();
  return value;
}

template std::expected<std::string, SqliteError> query_one_column<std::string>(Statement&, std::span<const Value>);
template std::expected<std::int64_t, SqliteError> query_one_column<std::int64_t>(Statement&, std::span<const Value>);

std::expected<std::vector<std::string>, SqliteError> collect_text_column(Statement& stmt) {
  std::vector<std::string> out;
  while (DADUR_TRY(stmt.step())) out.push_back(DADUR_TRY(read_text_column0(stmt)));
  return out;
}

std::expected<std::optional<bool>, SqliteError> sqlite_opt_bool(const Statement& row, std::string_view column) {
  const auto index = row.column_index(column);
  if (!index) return std::unexpected(invalid_column_name(column));
  switch (sqlite3_column_type(row.handle(), *index)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return row.column_int64(*index) != 0;
    case SQLITE_FLOAT:
      return std::unexpected(invalid_column_type(*index, column, "Real"));
    case SQLITE_TEXT:
      return std::unexpected(invalid_column_type(*index, column, "Text"));
    default:
      return std::unexpected(invalid_column_type(*index, column, "Blob"));
  }
}

std::expected<dadur_base::rfc3339::Instant, dadur_base::rfc3339::ParseError> parse_rfc3339(std::string_view text) {
  auto strict = dadur_base::rfc3339::parse_strict(text);
  if (strict) return strict->instant;
  // SQLite's CURRENT_TIMESTAMP and strftime('%Y-%m-%d %H:%M:%f') forms carry no zone: UTC.
  const bool sqlite_form = (text.size() == 19 || text.size() == 23) && text[10] == ' ' &&
                           (text.size() == 19 || text[19] == '.');
  if (sqlite_form) {
    auto utc = dadur_base::rfc3339::parse_strict(std::string(text) + "Z");
    if (!utc) return std::unexpected(utc.error());
    return utc->instant;
  }
  return std::unexpected(strict.error());
}

}  // namespace dadur_persist::store::sqlite
