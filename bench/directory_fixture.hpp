// The federation directories the benchmarks measure: a migrated SQLite file or PostgreSQL
// database behind its directory object; null when the database cannot be opened or migrated.
#pragma once

#include <memory>
#include <string>

#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/sqlite/federation_directory.hpp"

namespace dadur_bench {

inline std::shared_ptr<dadur_persist::federation::FederationDirectory> sqlite_directory(const std::string& path) {
  auto backend = dadur_persist::store::SqliteBackend::open(path);
  if (!backend || !(*backend)->run_migrations()) return nullptr;
  return std::make_shared<dadur_persist::store::sqlite::SqliteFederationDirectory>(*backend);
}

inline std::shared_ptr<dadur_persist::federation::FederationDirectory> postgres_directory(const std::string& url) {
  auto backend = dadur_persist::store::PostgresBackend::connect(url);
  if (!backend || !(*backend)->run_migrations()) return nullptr;
  return std::make_shared<dadur_persist::store::postgres::PostgresFederationDirectory>(*backend);
}

}  // namespace dadur_bench
