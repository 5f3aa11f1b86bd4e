// The SQLite back end: every table of the system in one SQLite database (a file, or a private
// in-memory database), on exactly one connection behind a blocking mutex.
//
// Connection strings (chosen by the engine): "sqlite::memory:", "sqlite://:memory:" and
// "sqlite:///:memory:" give open_in_memory(); any other "sqlite://..." gives open() with the path
// after "sqlite:///" (so four slashes name an absolute path) or, failing that, after "sqlite://".
//
// Every connection gets, as one batch: foreign keys on, WAL journal, synchronous NORMAL, busy
// timeout 30000 ms. Operations take the connection mutex only for their statements (from BEGIN
// to COMMIT or ROLLBACK where they have a transaction) and never while awaiting anything.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "persist/store/backend.hpp"
#include "persist/store/components.hpp"
#include "persist/store/migration_runner.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::store::sqlite {

inline constexpr std::string_view CONNECTION_SETTINGS =
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA busy_timeout = 30000;";

class SqliteBackend final : public Backend, public ComponentHolder {
 public:
  // Opens or creates the database file. Failures: "sqlite open: {}", "sqlite pragmas: {}".
  static Result<std::shared_ptr<SqliteBackend>> open(std::string_view path);
  // A new private in-memory database. Failures: "sqlite open in-memory: {}", "sqlite pragmas: {}".
  static Result<std::shared_ptr<SqliteBackend>> open_in_memory();

  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  // Runs `f(Connection&)` while holding the connection mutex (blocking until it is free).
  // Decode what was read after `f` returns, outside the mutex.
  template <typename F>
  decltype(auto) with_connection(F&& f) const {
    const std::shared_ptr<Cell> cell = conn_;
    std::lock_guard lock(cell->mutex);
    return std::forward<F>(f)(cell->connection);
  }


  // The migration phase: the embedded SQLite set, under the connection mutex for the whole run.
  // Failure: Error::Migration without sqlstate, detail "sqlite migrations: {}".
  Result<void> run_migrations() const override;
  // The same phase stopping after version `target` (for tests of migrations); no timing line.
  Result<migration::Report> run_migrations_to(std::int32_t target) const;

  Result<std::optional<backend::RegisteredPublicKey>> lookup_public_key(std::string_view key_id) const override;
  Result<backend::PublicKeySample> sample_public_keys(std::uint64_t limit) const override;
  Result<void> update_features_batch(std::span<const backend::FeaturesUpdate> entries) const override;

 private:
  struct Cell {
    explicit Cell(Connection c) : connection(std::move(c)) {}
    std::mutex mutex;
    Connection connection;
  };

  explicit SqliteBackend(Connection connection);
  // Applies the connection settings and builds the back end around the connection.
  static Result<std::shared_ptr<SqliteBackend>> with_connection_settings(Connection connection);

  std::shared_ptr<Cell> conn_;
};

}  // namespace dadur_persist::store::sqlite

namespace dadur_persist::store {
using sqlite::SqliteBackend;
}
