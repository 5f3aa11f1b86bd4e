// The maintenance component on SQLite. Every operation holds the back end's one connection lock
// for its statements: a retention pass for all its policies, an archive run for all its
// modules, the vacuum with its analysis.
//
// Times are compared as instants through julianday(), so any form SQLite's date functions read
// will do ("+00:00" or "Z" text, SQLite's own "YYYY-MM-DD HH:MM:SS"); a value julianday() cannot
// read gives NULL and its row is kept.
#pragma once

#include <memory>

#include "persist/maintenance/service.hpp"

namespace dadur_persist::store::sqlite {
class SqliteBackend;
class Statement;
struct SqliteError;
}  // namespace dadur_persist::store::sqlite

namespace dadur_persist::maintenance::sqlite {

// The five policy columns of a row, by name; a negative stored number reads as 0.
std::expected<RetentionPolicy, store::sqlite::SqliteError> sqlite_row_to_retention_policy(
    const store::sqlite::Statement& row);

class SqliteMaintenanceBackend final : public MaintenanceService {
 public:
  explicit SqliteMaintenanceBackend(std::shared_ptr<const store::sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  std::expected<std::vector<RetentionPolicyRow>, Error> list_retention() const override;
  std::expected<std::optional<RetentionPolicy>, Error> get_retention(std::string_view table_name) const override;
  std::expected<void, Error> set_retention(std::string_view table_name, const RetentionPolicy& policy) const override;
  // A policy whose names break the identifier rule (a row written around set_retention) is
  // passed over without a report.
  std::expected<std::vector<RetentionReport>, Error> run_retention(const dadur_base::rfc3339::Instant& now) const override;
  std::expected<ArchiveReport, Error> archive_expired(ArchiveWindow window) const override;
  std::expected<VacuumReport, Error> vacuum_substrate() const override;

 private:
  std::shared_ptr<const store::sqlite::SqliteBackend> backend_;
};

}  // namespace dadur_persist::maintenance::sqlite
