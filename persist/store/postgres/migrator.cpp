#include "persist/store/postgres/migrator.hpp"

#include <fmt/format.h>

#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

migration::DriverError to_driver(PgError e) { return migration::DriverError{std::move(e.message), std::move(e.sqlstate)}; }

}  // namespace

std::expected<void, migration::DriverError> ClientMigrator::execute_batch(std::string_view sql) {
  auto r = client_.batch_execute(sql);
  if (!r) return std::unexpected(to_driver(std::move(r.error())));
  return {};
}

std::expected<void, migration::DriverError> ClientMigrator::begin() {
  auto r = client_.batch_execute("BEGIN");
  if (!r) return std::unexpected(to_driver(std::move(r.error())));
  return {};
}

// A migration text that carries its own BEGIN and COMMIT has ended the transaction already:
// this COMMIT then only draws the server's "no transaction in progress" warning.
std::expected<void, migration::DriverError> ClientMigrator::commit() {
  auto r = client_.batch_execute("COMMIT");
  if (!r) return std::unexpected(to_driver(std::move(r.error())));
  return {};
}

void ClientMigrator::rollback() { (void)client_.batch_execute("ROLLBACK"); }

std::expected<std::vector<migration::AppliedRow>, migration::DriverError> ClientMigrator::read_history(
    std::string_view table) {
  auto rows = client_.query(fmt::format("SELECT version, name, applied_on, checksum FROM {} ORDER BY version ASC", table));
  if (!rows) return std::unexpected(to_driver(std::move(rows.error())));
  std::vector<migration::AppliedRow> out;
  const auto as_driver = [](std::string message) { return migration::DriverError{std::move(message), std::nullopt}; };
  for (int i = 0; i < rows->size(); ++i) {
    const Row row = rows->row(i);
    auto version = safe_get_with<std::int32_t>(row, 0, as_driver);
    if (!version) return std::unexpected(std::move(version.error()));
    auto name = safe_get_with<std::optional<std::string>>(row, 1, as_driver);
    if (!name) return std::unexpected(std::move(name.error()));
    auto applied_on = safe_get_with<std::optional<std::string>>(row, 2, as_driver);
    if (!applied_on) return std::unexpected(std::move(applied_on.error()));
    auto checksum = safe_get_with<std::optional<std::string>>(row, 3, as_driver);
    if (!checksum) return std::unexpected(std::move(checksum.error()));
    out.push_back(migration::AppliedRow{*version, name->value_or(""), applied_on->value_or(""), checksum->value_or("")});
  }
  return out;
}

std::expected<void, migration::DriverError> ClientMigrator::insert_history(std::string_view table,
                                                                           const migration::AppliedRow& row) {
  auto done = client_.execute(
      fmt::format("INSERT INTO {} (version, name, applied_on, checksum) VALUES ($1, $2, $3, $4)", table),
      {Param::int4(row.version), Param{0, row.name, false}, Param{0, row.applied_on, false},
       Param{0, row.checksum, false}});
  if (!done) return std::unexpected(to_driver(std::move(done.error())));
  return {};
}

}  // namespace dadur_persist::store::postgres
