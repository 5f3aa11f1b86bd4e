// Test support: a migrated back end of either dialect, with raw SQL access for fixtures.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persist/store/postgres.hpp"
#include <ostream>

#include "persist/store/sqlite.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::store::store_testing {

using TextRow = std::vector<std::optional<std::string>>;

enum class DialectKind { Sqlite, Postgres };

// Names the parameter in test listings ("GetParam() = Postgres").
inline void PrintTo(DialectKind kind, std::ostream* out) { *out << (kind == DialectKind::Sqlite ? "Sqlite" : "Postgres"); }

// Runs statements on a new PostgreSQL connection; the error text when they fail.
inline std::optional<std::string> pg_exec(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::optional<std::string> error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(res);
    }
    PQclear(res);
  }
  PQfinish(conn);
  return error;
}

inline std::string dialect_name(const ::testing::TestParamInfo<DialectKind>& info) {
  return info.param == DialectKind::Sqlite ? "Sqlite" : "Postgres";
}

// A freshly migrated back end. `sql` holds the PostgreSQL name of a table ("zuzadezuz.x") and
// `t()` maps it to the dialect's name ("x" for the trace and federation tables).
class Dialect {
 public:
  // SQLite in memory, or in a file of its own when `sqlite_file` is set (so that other programs
  // can open the database too).
  explicit Dialect(DialectKind kind, bool sqlite_file = false) : kind_(kind) {
    if (kind == DialectKind::Sqlite) {
      if (sqlite_file) {
        dir_ = std::make_unique<dadur_testing::TempDir>();
        sqlite_path_ = (*dir_ / "store.db").string();
      }
      auto b = sqlite_path_.empty() ? SqliteBackend::open_in_memory() : SqliteBackend::open(sqlite_path_);
      EXPECT_TRUE(b.has_value());
      sqlite_ = *b;
      backend_ = sqlite_;
    } else {
      db_ = std::make_unique<dadur_testing::PgDatabase>();
      auto b = PostgresBackend::connect(db_->url());
      EXPECT_TRUE(b.has_value());
      postgres_ = *b;
      backend_ = postgres_;
    }
    auto done = backend_->run_migrations();
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
  }

  bool is_sqlite() const { return kind_ == DialectKind::Sqlite; }
  const std::shared_ptr<Backend>& backend() const { return backend_; }
  const std::shared_ptr<SqliteBackend>& sqlite() const { return sqlite_; }
  const std::shared_ptr<PostgresBackend>& postgres() const { return postgres_; }
  const std::string& pg_url() const { return db_->url(); }
  const std::string& sqlite_path() const { return sqlite_path_; }

  // Runs statements with the database's own command-line client (sqlite3 on the file, psql on
  // the server): rows written by another program than the store. The client's error text when
  // they fail.
  std::optional<std::string> exec_with_cli(const std::string& sql) const {
    const auto r = is_sqlite() ? dadur_testing::run_process({"sqlite3", "-cmd", ".timeout 10000", "-bail", sqlite_path_, sql})
                               : dadur_testing::run_process({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", db_->url(), "-c", sql});
    if (r.exit_code != 0) return r.err.empty() ? r.out : r.err;
    return std::nullopt;
  }

  // "zuzadezuz.trace_events" in PostgreSQL, "trace_events" in SQLite.
  std::string t(const std::string& table) const { return is_sqlite() ? table.substr(table.find('.') + 1) : table; }
  // A byte-string literal of the dialect (hex digits given).
  std::string bytes(const std::string& hex) const { return is_sqlite() ? "X'" + hex + "'" : "'\\x" + hex + "'::bytea"; }

  // Runs statements; a failure fails the test and returns its text.
  std::optional<std::string> exec(const std::string& sql) const {
    if (is_sqlite()) {
      auto r = sqlite_->with_connection([&](sqlite::Connection& c) { return c.execute_batch(sql); });
      if (!r) return r.error().message;
      return std::nullopt;
    }
    return pg_exec(db_->url(), sql);
  }

  // Rows as text (NULL as none).
  std::vector<TextRow> query(const std::string& sql) const {
    std::vector<TextRow> rows;
    if (is_sqlite()) {
      sqlite_->with_connection([&](sqlite::Connection& c) {
        auto stmt = c.prepare(sql);
        EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message) << sql;
        if (!stmt) return;
        while (true) {
          auto more = stmt->step();
          EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().message);
          if (!more || !*more) break;
          TextRow row;
          for (int i = 0; i < stmt->column_count(); ++i) {
            row.push_back(stmt->column_is_null(i) ? std::nullopt : std::optional(stmt->column_text(i)));
          }
          rows.push_back(std::move(row));
        }
      });
      return rows;
    }
    PGconn* conn = PQconnectdb(db_->url().c_str());
    PGresult* res = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQresultErrorMessage(res) << sql;
    for (int r = 0; r < PQntuples(res); ++r) {
      TextRow row;
      for (int c = 0; c < PQnfields(res); ++c) {
        row.push_back(PQgetisnull(res, r, c) ? std::nullopt : std::optional<std::string>(PQgetvalue(res, r, c)));
      }
      rows.push_back(std::move(row));
    }
    PQclear(res);
    PQfinish(conn);
    return rows;
  }

 private:
  DialectKind kind_;
  std::unique_ptr<dadur_testing::TempDir> dir_;
  std::string sqlite_path_;
  std::unique_ptr<dadur_testing::PgDatabase> db_;
  std::shared_ptr<SqliteBackend> sqlite_;
  std::shared_ptr<PostgresBackend> postgres_;
  std::shared_ptr<Backend> backend_;
};

// Skips (or under CI fails) a PostgreSQL case when no test server runs.
#define DADUR_REQUIRE_DIALECT(kind)                            \
  do {                                                         \
    if ((kind) == ::dadur_persist::store::store_testing::DialectKind::Postgres) DADUR_REQUIRE_PG(); \
  } while (0)

}  // namespace dadur_persist::store::store_testing
