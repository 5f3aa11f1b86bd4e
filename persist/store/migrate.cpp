#include "persist/store/migrate.hpp"

#include <fmt/format.h>

#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::store {

std::optional<std::string_view> sqlite_path_of(std::string_view dsn) {
  if (dsn == "sqlite::memory:" || dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:") return std::nullopt;
  if (dsn.starts_with("sqlite:///")) return dsn.substr(10);
  if (dsn.starts_with("sqlite://")) return dsn.substr(9);
  return std::nullopt;
}

Result<migration::Report> migrate_database(std::string_view dsn, std::optional<std::int32_t> target) {
  constexpr std::int32_t ALL = INT32_MAX;
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    auto backend = PostgresBackend::connect(dsn);
    if (!backend) return std::unexpected(std::move(backend.error()));
    return (*backend)->run_migrations_to(target.value_or(ALL));
  }
  if (auto path = sqlite_path_of(dsn)) {
    auto backend = SqliteBackend::open(*path);
    if (!backend) return std::unexpected(std::move(backend.error()));
    return (*backend)->run_migrations_to(target.value_or(ALL));
  }
  return std::unexpected(backend_error(fmt::format("unrecognized DSN scheme: {} (expected postgresql:// or sqlite:///...)", dsn)));
}

}  // namespace dadur_persist::store
