// dadur_persist_migrate DSN [TARGET]: migrates the database to the end (or up to version
// TARGET) and prints the applied versions ("1,3,4" or an empty line). Exit status 1 and the
// error on standard error when it fails.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "persist/store/migrate.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DSN [TARGET]\n", argv[0]);
    return 2;
  }
  const std::string dsn = argv[1];
  if (argc == 3) {
    auto report = dadur_persist::store::migrate_database(dsn, std::atoi(argv[2]));
    if (!report) {
      std::fprintf(stderr, "%s\n", report.error().to_string().c_str());
      return 1;
    }
    std::printf("%s\n", report->applied_versions().c_str());
    return 0;
  }
  // The engine's own phase (with its timing line).
  dadur_persist::store::Result<void> done;
  if (auto path = dadur_persist::store::sqlite_path_of(dsn)) {
    auto backend = dadur_persist::store::SqliteBackend::open(*path);
    if (backend) {
      done = (*backend)->run_migrations();
    } else {
      done = std::unexpected(std::move(backend.error()));
    }
  } else {
    auto backend = dadur_persist::store::PostgresBackend::connect(dsn);
    if (backend) {
      done = (*backend)->run_migrations();
    } else {
      done = std::unexpected(std::move(backend.error()));
    }
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    return 1;
  }
  return 0;
}
