// One call that brings the database named by a connection string up to date with its
// dialect's embedded migrations, or up to a given version; for tests of migrations and for
// tools. The engine itself builds its back end and calls run_migrations() on it.
//
//   auto report = store::migrate_database("sqlite:////tmp/t.db");         // to the end
//   auto report = store::migrate_database(pg.url(), 43);                  // V001..V043 only
//   report->applied  // the migrations this call applied, in order
//
// Connection strings as the engine reads them: "postgres://...", "postgresql://...", and
// "sqlite://" forms whose path is what follows "sqlite:///" (so "sqlite:////tmp/t.db" names
// /tmp/t.db and "sqlite:///t.db" a relative t.db) or, failing that, "sqlite://". The in-memory
// forms make no sense here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "persist/store/error.hpp"
#include "persist/store/migration_runner.hpp"

namespace dadur_persist::store {

// The SQLite path a "sqlite://" connection string names, or nothing for an in-memory form or
// another scheme.
std::optional<std::string_view> sqlite_path_of(std::string_view dsn);

Result<migration::Report> migrate_database(std::string_view dsn, std::optional<std::int32_t> target = std::nullopt);

}  // namespace dadur_persist::store
