// The migration tool's view of a PostgreSQL client.
#pragma once

#include "persist/store/migration_runner.hpp"
#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

class ClientMigrator final : public migration::MigrationConnection {
 public:
  explicit ClientMigrator(Client& client) : client_(client) {}

  std::expected<void, migration::DriverError> execute_batch(std::string_view sql) override;
  std::expected<void, migration::DriverError> begin() override;
  std::expected<void, migration::DriverError> commit() override;
  void rollback() override;
  std::expected<std::vector<migration::AppliedRow>, migration::DriverError> read_history(
      std::string_view table) override;
  std::expected<void, migration::DriverError> insert_history(std::string_view table,
                                                             const migration::AppliedRow& row) override;

 private:
  Client& client_;
};

}  // namespace dadur_persist::store::postgres
