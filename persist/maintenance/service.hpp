// The maintenance interface: retention policies and the retention pass, the archive of expired
// substrate rows, the vacuum and the umbrella run. One implementation per back end; every
// operation blocks its thread while the database works. Nothing schedules these runs: they run
// when a caller asks.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "persist/maintenance/types.hpp"

namespace dadur_persist::maintenance::service {

class MaintenanceService {
 public:
  virtual ~MaintenanceService() = default;

  // Every policy, ascending by table name.
  virtual std::expected<std::vector<RetentionPolicyRow>, Error> list_retention() const = 0;
  // The name is not checked: a name that breaks the identifier rule matches no row.
  virtual std::expected<std::optional<RetentionPolicy>, Error> get_retention(std::string_view table_name) const = 0;
  // Checks both names and the numbers, then inserts or replaces the table's row.
  virtual std::expected<void, Error> set_retention(std::string_view table_name, const RetentionPolicy& policy) const = 0;
  // One pass over every policy with one `now`; one report per visited policy.
  virtual std::expected<std::vector<RetentionReport>, Error> run_retention(
      const dadur_base::rfc3339::Instant& now) const = 0;
  virtual std::expected<ArchiveReport, Error> archive_expired(ArchiveWindow window) const = 0;
  virtual std::expected<VacuumReport, Error> vacuum_substrate() const = 0;
  // The vacuum, then the archive with each module's default cutoff.
  std::expected<MaintenanceReport, Error> maintain() const;
};

}  // namespace dadur_persist::maintenance::service

namespace dadur_persist::maintenance {
using service::MaintenanceService;
}
