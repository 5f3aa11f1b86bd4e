// The maintenance component on PostgreSQL: one connection checked out of the back end's pool per
// operation, in one attempt ("retention pool: {}", "archive pool: {}", "vacuum pool: {}" when
// the pool refuses), its statements run one by one without a transaction.
#pragma once

#include <memory>

#include "persist/maintenance/service.hpp"

namespace dadur_persist::store::postgres {
class PostgresBackend;
struct PgError;
class Row;
}  // namespace dadur_persist::store::postgres

namespace dadur_persist::maintenance::postgres {

// Always backend "{context}: {message}" (the server's primary message, or the client's text).
Error map_pg_error(const store::postgres::PgError& error, std::string_view context);

// The five policy columns of a row, by name; a negative stored number reads as 0. A column that
// cannot be read throws std::runtime_error "error retrieving column {}: {}" (an internal fault).
RetentionPolicy pg_row_to_retention_policy(const store::postgres::Row& row);

class PostgresMaintenanceBackend final : public MaintenanceService {
 public:
  explicit PostgresMaintenanceBackend(std::shared_ptr<const store::postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  std::expected<std::vector<RetentionPolicyRow>, Error> list_retention() const override;
  std::expected<std::optional<RetentionPolicy>, Error> get_retention(std::string_view table_name) const override;
  std::expected<void, Error> set_retention(std::string_view table_name, const RetentionPolicy& policy) const override;
  // A policy whose names break the identifier rule ends the pass with that invalid argument.
  std::expected<std::vector<RetentionReport>, Error> run_retention(const dadur_base::rfc3339::Instant& now) const override;
  std::expected<ArchiveReport, Error> archive_expired(ArchiveWindow window) const override;
  std::expected<VacuumReport, Error> vacuum_substrate() const override;

 private:
  std::shared_ptr<const store::postgres::PostgresBackend> backend_;
};

}  // namespace dadur_persist::maintenance::postgres
