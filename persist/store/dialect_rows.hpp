// One statement interface over both SQL dialects for the directory's row stores: statements are
// written once in the PostgreSQL form (the SQLite form drops the schema prefix and numbers its
// parameters "?N"), values are bound by kind, rows come back as text, and each database step
// takes the back end's connection for itself (SQLite under its mutex, PostgreSQL one pooled
// client) and gives it back before it returns. Internal to persist/store.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/src/bytes.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/result.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/error.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::store::dialect_rows {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
namespace json = dadur_base::json;
using federation::Error;
using federation::Result;
using Instant = rfc3339::Instant;

// The back end an operation runs on: exactly one of the two is set.
struct BackendRef {
  const sqlite::SqliteBackend* sqlite = nullptr;
  const postgres::PostgresBackend* postgres = nullptr;
};

// ---- one statement interface over both dialects ----------------------------------------------
//
// Statements are written once in the PostgreSQL form; the SQLite form drops the schema prefix
// and numbers its parameters "?N". Dialect-specific statements are given in both forms.

struct Param {
  enum class Kind { Null, Text, Int, Real, Blob, Time, Json, Uuid, Bool } kind = Kind::Null;
  std::string text;
  std::int64_t integer = 0;
  double real = 0;
  dadur_base::Bytes blob;
  Instant time;

  static Param null_of(Kind k) { Param p; p.kind = Kind::Null; p.integer = static_cast<int>(k); return p; }
  static Param of_text(std::string v) { Param p; p.kind = Kind::Text; p.text = std::move(v); return p; }
  static Param of_opt_text(const std::optional<std::string>& v) { return v ? of_text(*v) : null_of(Kind::Text); }
  static Param of_int(std::int64_t v) { Param p; p.kind = Kind::Int; p.integer = v; return p; }
  static Param of_bool(bool v) { Param p; p.kind = Kind::Bool; p.integer = v ? 1 : 0; return p; }
  static Param of_real(double v) { Param p; p.kind = Kind::Real; p.real = v; return p; }
  static Param of_blob(dadur_base::Bytes v) { Param p; p.kind = Kind::Blob; p.blob = std::move(v); return p; }
  static Param of_time(Instant v) { Param p; p.kind = Kind::Time; p.time = v; return p; }
  static Param of_opt_time(const std::optional<Instant>& v) { return v ? of_time(*v) : null_of(Kind::Time); }
  static Param of_json(std::string v) { Param p; p.kind = Kind::Json; p.text = std::move(v); return p; }
};

using TextRow = std::vector<std::optional<std::string>>;

// An instant as the back end keeps it: PostgreSQL holds microseconds, SQLite the whole value.
inline Instant as_stored_instant(const Instant& t, bool postgres) {
  if (!postgres) return t;
  return Instant{t.unix_seconds, t.nanos - t.nanos % 1000};
}
inline std::optional<Instant> as_stored_instant(const std::optional<Instant>& t, bool postgres) {
  if (!t) return std::nullopt;
  return as_stored_instant(*t, postgres);
}

inline std::string sqlite_time(const Instant& t) { return rfc3339::format(t, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero); }

inline std::string to_sqlite_sql(std::string_view pg_sql) {
  std::string out;
  out.reserve(pg_sql.size());
  constexpr std::string_view schema = "zuzadezuz.";
  for (std::size_t i = 0; i < pg_sql.size(); ++i) {
    if (pg_sql.substr(i, schema.size()) == schema) {
      i += schema.size() - 1;
      continue;
    }
    const bool placeholder = pg_sql[i] == '$' && i + 1 < pg_sql.size() && std::isdigit(static_cast<unsigned char>(pg_sql[i + 1]));
    out.push_back(placeholder ? '?' : pg_sql[i]);
  }
  return out;
}

inline sq::Value sqlite_value(const Param& p) {
  switch (p.kind) {
    case Param::Kind::Null: return sq::Value();
    case Param::Kind::Text:
    case Param::Kind::Json:
    case Param::Kind::Uuid: return sq::Value(p.text);
    case Param::Kind::Int:
    case Param::Kind::Bool: return sq::Value(p.integer);
    case Param::Kind::Real: return sq::Value(p.real);
    case Param::Kind::Blob: return sq::Value(p.blob);
    case Param::Kind::Time: return sq::Value(sqlite_time(p.time));
  }
  return sq::Value();
}

inline pg::Param pg_value(const Param& p) {
  switch (p.kind) {
    case Param::Kind::Null: {
      switch (static_cast<Param::Kind>(p.integer)) {
        case Param::Kind::Time: return pg::Param::null(pg::oid::TIMESTAMPTZ);
        case Param::Kind::Real: return pg::Param::null(pg::oid::FLOAT8);
        case Param::Kind::Json: return pg::Param::null(pg::oid::JSONB);
        case Param::Kind::Blob: return pg::Param::null(pg::oid::BYTEA);
        case Param::Kind::Int: return pg::Param::null(pg::oid::INT8);
        default: return pg::Param::null(pg::oid::TEXT);
      }
    }
    case Param::Kind::Text:
    case Param::Kind::Uuid: return pg::Param::text(p.text);
    case Param::Kind::Int: return pg::Param::int8(p.integer);
    case Param::Kind::Bool: return pg::Param::boolean(p.integer != 0);
    case Param::Kind::Real: return pg::Param::float8(p.real);
    case Param::Kind::Blob: return pg::Param::bytea(p.blob);
    case Param::Kind::Time: return pg::Param::timestamptz(p.time);
    case Param::Kind::Json: return pg::Param::jsonb(p.text);
  }
  return pg::Param::null();
}

// What a statement failure looks like to the caller: the database's message, and whether it
// was a foreign-key refusal.
struct DbError {
  std::string message;
  bool foreign_key = false;
};

class Db {
 public:
  virtual ~Db() = default;
  virtual bool postgres() const = 0;
  virtual std::expected<std::vector<TextRow>, DbError> query(std::string_view sql, const std::vector<Param>& params) = 0;
  virtual std::expected<std::uint64_t, DbError> execute(std::string_view sql, const std::vector<Param>& params) = 0;
  virtual std::expected<void, DbError> begin() = 0;
  virtual std::expected<void, DbError> commit() = 0;
  virtual void rollback() = 0;
};

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sq::Connection& conn) : conn_(conn) {}
  bool postgres() const override { return false; }

  std::expected<std::vector<TextRow>, DbError> query(std::string_view sql, const std::vector<Param>& params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<TextRow> rows;
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::unexpected(to_error(r.error()));
      if (!*r) break;
      TextRow row;
      for (int c = 0; c < stmt->column_count(); ++c) {
        if (stmt->column_is_null(c)) {
          row.emplace_back();
        } else {
          row.emplace_back(stmt->column_text(c));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::expected<std::uint64_t, DbError> execute(std::string_view sql, const std::vector<Param>& params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::unexpected(to_error(r.error()));
      if (!*r) break;
    }
    return static_cast<std::uint64_t>(conn_.changes());
  }

  std::expected<void, DbError> begin() override { return batch("BEGIN IMMEDIATE"); }
  std::expected<void, DbError> commit() override { return batch("COMMIT"); }
  void rollback() override {
    if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
  }

 private:
  static DbError to_error(const sq::SqliteError& e) {
    return DbError{e.message, e.message.find("FOREIGN KEY") != std::string::npos};
  }
  std::expected<void, DbError> batch(std::string_view sql) {
    auto r = conn_.execute_batch(sql);
    if (!r) return std::unexpected(to_error(r.error()));
    return {};
  }
  std::expected<sq::Statement, DbError> prepare(std::string_view sql, const std::vector<Param>& params) {
    auto stmt = conn_.prepare(to_sqlite_sql(sql));
    if (!stmt) return std::unexpected(to_error(stmt.error()));
    std::vector<sq::Value> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(sqlite_value(p));
    if (auto b = sq::bind_all(*stmt, values); !b) return std::unexpected(to_error(b.error()));
    return std::move(*stmt);
  }
  sq::Connection& conn_;
};

class PostgresDb final : public Db {
 public:
  explicit PostgresDb(pg::Client& client) : client_(client) {}
  bool postgres() const override { return true; }

  std::expected<std::vector<TextRow>, DbError> query(std::string_view sql, const std::vector<Param>& params) override {
    auto values = convert(params);
    auto rows = client_.query(sql, values);
    if (!rows) return std::unexpected(to_error(rows.error()));
    std::vector<TextRow> out;
    for (int i = 0; i < rows->size(); ++i) {
      TextRow row;
      for (int c = 0; c < rows->column_count(); ++c) {
        if (rows->is_null(i, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(rows->value(i, c)));
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::expected<std::uint64_t, DbError> execute(std::string_view sql, const std::vector<Param>& params) override {
    auto values = convert(params);
    auto n = client_.execute(sql, values);
    if (!n) return std::unexpected(to_error(n.error()));
    return *n;
  }

  std::expected<void, DbError> begin() override { return batch("BEGIN"); }
  std::expected<void, DbError> commit() override { return batch("COMMIT"); }
  void rollback() override { (void)client_.batch_execute("ROLLBACK"); }

 private:
  static DbError to_error(const pg::PgError& e) {
    return DbError{e.message, e.message.find("foreign key") != std::string::npos};
  }
  static std::vector<pg::Param> convert(const std::vector<Param>& params) {
    std::vector<pg::Param> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(pg_value(p));
    return values;
  }
  std::expected<void, DbError> batch(std::string_view sql) {
    auto r = client_.batch_execute(sql);
    if (!r) return std::unexpected(to_error(r.error()));
    return {};
  }
  pg::Client& client_;
};

// Runs `work(db)` on the back end's connection (SQLite under its mutex, PostgreSQL on a pooled
// connection).
template <class T, class F>
Result<T> with_db(BackendRef backend, F work) {
  if (const auto* s = backend.sqlite) {
    return s->with_connection([&](sq::Connection& conn) -> Result<T> {
      SqliteDb db(conn);
      return work(static_cast<Db&>(db));
    });
  }
  auto client = backend.postgres->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  PostgresDb db(**client);
  return work(static_cast<Db&>(db));
}

// As with_db, on SQLite over the back end's read connection (a file database's second
// connection, which does not wait for the writer's transactions).
template <class T, class F>
Result<T> with_read_db(BackendRef backend, F work) {
  if (const auto* s = backend.sqlite) {
    return s->with_read_connection([&](sq::Connection& conn) -> Result<T> {
      SqliteDb db(conn);
      return work(static_cast<Db&>(db));
    });
  }
  return with_db<T>(backend, std::move(work));
}

// Runs `work(db)` inside one transaction, rolled back on failure.
template <class T, class F>
Result<T> in_transaction(Db& db, std::string_view context, F work) {
  if (auto b = db.begin(); !b) return std::unexpected(Error::backend(fmt::format("{} begin: {}", context, b.error().message)));
  auto result = work();
  if (result) {
    if (auto c = db.commit(); !c) {
      db.rollback();
      return std::unexpected(Error::backend(fmt::format("{} commit: {}", context, c.error().message)));
    }
    return result;
  }
  db.rollback();
  return result;
}

inline Error db_backend(std::string_view context, const DbError& e) { return Error::backend(fmt::format("{}: {}", context, e.message)); }

// ---- reading rows ------------------------------------------------------------------------------

// A timestamp column read as text: the SQLite column as stored, the PostgreSQL one in UTC.
inline std::string time_column(bool postgres, std::string_view column) {
  if (!postgres) return std::string(column);
  return fmt::format("to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')", column);
}

inline std::string hash_column(bool postgres) {
  return postgres ? "encode(original_content_hash, 'hex')" : "lower(hex(original_content_hash))";
}

// A text column, the empty text for NULL.
inline std::string text_of(const TextRow& r, std::size_t i) { return r[i].value_or(""); }

// A JSON column read as text (PostgreSQL's JSONB cast; SQLite keeps text).
inline std::string json_column(bool postgres, std::string_view column) {
  return postgres ? fmt::format("{}::text", column) : std::string(column);
}

// A whole-number column read as text; anything else is "{column} decode: {text}".
inline Result<std::int64_t> int_column(const std::optional<std::string>& text, std::string_view column) {
  if (text && !text->empty()) {
    std::int64_t v = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, v);
    if (ec == std::errc() && ptr == end) return v;
  }
  return std::unexpected(Error::backend(fmt::format("{} decode: {}", column, text.value_or("NULL"))));
}

inline Result<Instant> read_time(const std::optional<std::string>& text, std::string_view column) {
  if (!text) return std::unexpected(Error::backend(fmt::format("{}: NULL", column)));
  auto t = sq::parse_rfc3339(*text);
  if (!t) return std::unexpected(Error::backend(fmt::format("{} decode: {}: {}", column, *text, rfc3339::to_string(t.error()))));
  return *t;
}

inline Result<std::optional<Instant>> read_opt_time(const std::optional<std::string>& text, std::string_view column) {
  if (!text) return std::optional<Instant>{};
  auto t = read_time(text, column);
  if (!t) return std::unexpected(t.error());
  return std::optional(*t);
}

inline Result<json::Value> read_json(const std::optional<std::string>& text, std::string_view column) {
  if (!text) return std::unexpected(Error::backend(fmt::format("{}: NULL", column)));
  auto v = json::parse(*text);
  if (!v) return std::unexpected(Error::backend(fmt::format("{} decode: {}", column, v.error().to_string())));
  return std::move(*v);
}

}  // namespace dadur_persist::store::dialect_rows
