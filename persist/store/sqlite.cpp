#include "persist/store/sqlite.hpp"

#include <fmt/format.h>

#include "base/src/result.hpp"

#include "persist/store/embedded_migrations.hpp"
#include "persist/store/migration_timing.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/public_key.hpp"

namespace dadur_persist::store::sqlite {

namespace {

Error migration_failure(const migration::ToolError& e) {
  return Error{Error::Migration{std::nullopt, "sqlite migrations: " + e.to_string()}};
}

// The validity test against the present, on instants: the stored RFC 3339 text and now.
constexpr std::string_view CURRENT_KEY = "(valid_until IS NULL OR julianday(valid_until) > julianday('now'))";

}  // namespace

SqliteBackend::SqliteBackend(Connection connection)
    : conn_(std::make_shared<Cell>(std::move(connection))) {}

Result<std::shared_ptr<SqliteBackend>> SqliteBackend::open(std::string_view path, CheckpointSettings checkpoints) {
  const std::string file(path);
  auto conn = Connection::open(file);
  if (!conn) return std::unexpected(backend_error(fmt::format("sqlite open: {}", conn.error().message)));
  auto backend = DADUR_TRY(with_connection_settings(std::move(*conn)));
  auto setup = [&]() -> std::expected<void, SqliteError> {
    DADUR_TRY_VOID(backend->conn_->connection.execute_batch(FILE_CONNECTION_SETTINGS));
    auto reader = DADUR_TRY(Connection::open(file));
    DADUR_TRY_VOID(reader.execute_batch(CONNECTION_SETTINGS));
    DADUR_TRY_VOID(reader.execute_batch(FILE_CONNECTION_SETTINGS));
    backend->reader_ = std::make_shared<Cell>(std::move(reader));
    backend->checkpointer_ = DADUR_TRY(Checkpointer::start(file, backend->conn_->connection, checkpoints));
    return {};
  };
  if (auto done = setup(); !done) return std::unexpected(backend_error(fmt::format("sqlite pragmas: {}", done.error().message)));
  return backend;
}

Result<std::shared_ptr<SqliteBackend>> SqliteBackend::open_in_memory() {
  auto conn = Connection::open(":memory:");
  if (!conn) return std::unexpected(backend_error(fmt::format("sqlite open in-memory: {}", conn.error().message)));
  return with_connection_settings(std::move(*conn));
}

Result<std::shared_ptr<SqliteBackend>> SqliteBackend::with_connection_settings(Connection connection) {
  if (auto r = connection.execute_batch(CONNECTION_SETTINGS); !r) {
    // The connection closes here; settings already applied are lost with it.
    return std::unexpected(backend_error(fmt::format("sqlite pragmas: {}", r.error().message)));
  }
  return std::shared_ptr<SqliteBackend>(new SqliteBackend(std::move(connection)));
}

Result<void> SqliteBackend::run_migrations() const {
  return with_connection([](Connection& conn) -> Result<void> {
    auto timing = MigrationTiming::from_run("sqlite", conn);
    if (!timing) return std::unexpected(migration_failure(timing.error()));
    migration_timing::append(*timing);  // still under the mutex
    return {};
  });
}

Result<migration::Report> SqliteBackend::run_migrations_to(std::int32_t target) const {
  return with_connection([target](Connection& conn) -> Result<migration::Report> {
    auto runner = embedded::migrations::runner();
    runner.set_target(target);
    ConnectionMigrator migrator(conn);
    auto report = runner.run(migrator);
    if (!report) return std::unexpected(migration_failure(report.error()));
    return std::move(*report);
  });
}

Result<std::optional<backend::RegisteredPublicKey>> SqliteBackend::lookup_public_key(std::string_view key_id) const {
  auto record = lookup_current_federation_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // An agent registered only in the roriri key table is verified under that key.
  if (!*record) return lookup_roriri_public_key(key_id);
  // Decoding runs after the mutex is released.
  auto key = backend::registered_public_key(**record);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

Result<backend::PublicKeySample> SqliteBackend::sample_public_keys(std::uint64_t limit) const {
  const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  auto sample = with_connection([&](Connection& conn) -> std::expected<backend::PublicKeySample, SqliteError> {
    backend::PublicKeySample out;
    auto count = conn.prepare(fmt::format("SELECT COUNT(*) FROM federation_keys WHERE {}", CURRENT_KEY));
    if (!count) return std::unexpected(std::move(count.error()));
    auto counted = count->step();
    if (!counted) return std::unexpected(std::move(counted.error()));
    out.size = std::max<std::int64_t>(0, count->column_int64(0));

    auto ids = conn.prepare(
        fmt::format("SELECT key_id FROM federation_keys WHERE {} ORDER BY key_id LIMIT ?1", CURRENT_KEY));
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (auto b = ids->bind(1, clamped); !b) return std::unexpected(std::move(b.error()));
    while (true) {
      auto row = ids->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      out.sample.push_back(ids->column_text(0));
    }
    return out;
  });
  if (!sample) return std::unexpected(backend_error(fmt::format("sample_public_keys: {}", sample.error().message)));
  return std::move(*sample);
}

}  // namespace dadur_persist::store::sqlite
