#include "persist/store/postgres.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "persist/store/embedded_migrations.hpp"
#include "persist/store/migration_timing.hpp"
#include "persist/store/postgres/dsn.hpp"
#include "persist/store/postgres/migrator.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/federation/types.hpp"
#include "persist/store/public_key.hpp"

namespace dadur_persist::store::postgres {

namespace {

constexpr const char* LOG_TARGET = "dadur_persist::store::postgres";

// A currently valid key: no expiry yet, and no revocation naming it that has taken effect.
constexpr std::string_view CURRENT_KEY = "(valid_until IS NULL OR valid_until > NOW())";

Error migration_detail(std::string_view context, const std::optional<std::string>& sqlstate, std::string_view text) {
  std::string detail = sqlstate ? fmt::format("{}: [{}] {}", context, *sqlstate, text) : fmt::format("{}: {}", context, text);
  return Error{Error::Migration{sqlstate, std::move(detail)}};
}

}  // namespace

Error migration_error(std::string_view context, const migration::ToolError& error) {
  return migration_detail(context, migration::extract_sqlstate(error), error.to_string());
}

Error migration_error(std::string_view context, const PgError& error) {
  return migration_detail(context, error.sqlstate, error.message);
}

DedicatedClient::~DedicatedClient() {
  if (client_.handle() != nullptr && client_.is_closed()) {
    dadur_base::log::warn(LOG_TARGET, "migration-lock connection terminated", {{"error", client_.error_message()}});
  }
}

PostgresBackend::PostgresBackend(std::string dsn, std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)), dsn_(std::move(dsn)) {}

Result<std::shared_ptr<PostgresBackend>> PostgresBackend::connect(std::string_view dsn) {
  auto parsed = parse_dsn(dsn);
  if (!parsed) return std::unexpected(backend_error(fmt::format("dsn parse: {}", parsed.error())));
  auto pool = Pool::create(PoolConfig{pool_settings(*parsed), default_pool_size()});
  return std::shared_ptr<PostgresBackend>(new PostgresBackend(std::string(dsn), std::move(pool)));
}

Result<PooledClient> PostgresBackend::get_client() const {
  PgError last;
  for (int attempt = 1; attempt <= CHECKOUT_ATTEMPTS; ++attempt) {
    auto client = pool_->get();
    if (client) return std::move(*client);
    last = std::move(client.error());
    if (attempt < CHECKOUT_ATTEMPTS) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return std::unexpected(
      backend_error(fmt::format("pool get (after {} attempts): {}", CHECKOUT_ATTEMPTS, last.message)));
}

Result<DedicatedClient> PostgresBackend::dedicated_connect() const {
  auto client = Client::connect(dsn_);
  if (!client) {
    return std::unexpected(
        Error{Error::Migration{client.error().sqlstate, fmt::format("dedicated connect: {}", client.error().message)}});
  }
  return DedicatedClient(std::move(*client));
}

Result<void> PostgresBackend::run_migrations() const {
  auto report = migration_phase(std::nullopt, true);
  if (!report) return std::unexpected(std::move(report.error()));
  return {};
}

Result<migration::Report> PostgresBackend::run_migrations_to(std::int32_t target) const {
  return migration_phase(target, false);
}

Result<migration::Report> PostgresBackend::migration_phase(std::optional<std::int32_t> target,
                                                           bool record_timing) const {
  auto connected = dedicated_connect();
  if (!connected) return std::unexpected(std::move(connected.error()));
  std::optional<DedicatedClient> dedicated(std::move(*connected));
  Client& client = **dedicated;

  if (auto locked = client.query("SELECT pg_advisory_lock($1)", {Param::int8(MIGRATION_LOCK_KEY)}); !locked) {
    return std::unexpected(migration_error("acquire advisory lock", locked.error()));
  }
  dadur_base::log::info(LOG_TARGET, "dadur-persist: migration phase begin (advisory lock acquired)",
                        {{"lock_id", MIGRATION_LOCK_KEY}});

  const auto start = std::chrono::steady_clock::now();
  auto runner = embedded::migrations::runner();
  runner.set_migration_table_name(std::string(migration::HISTORY_TABLE));
  if (target) runner.set_target(*target);
  ClientMigrator migrator(client);
  Result<migration::Report> result = [&]() -> Result<migration::Report> {
    auto report = runner.run(migrator);
    if (!report) return std::unexpected(migration_error("migrations", report.error()));
    return std::move(*report);
  }();
  if (result && record_timing) {
    migration_timing::append(MigrationTiming::from_report("postgres", std::chrono::steady_clock::now() - start, *result));
  }

  // Released after success and failure alike; its own outcome changes nothing.
  (void)client.query("SELECT pg_advisory_unlock($1)", {Param::int8(MIGRATION_LOCK_KEY)});
  dedicated.reset();  // closes the connection: its session ends

  if (result) dadur_base::log::info(LOG_TARGET, "dadur-persist: migration phase complete");
  return result;
}

Result<std::optional<backend::RegisteredPublicKey>> PostgresBackend::lookup_public_key(std::string_view key_id) const {
  auto record = lookup_current_federation_key(key_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // An agent registered only in the roriri key table is verified under that key.
  if (!*record) return lookup_roriri_public_key(key_id);
  auto key = backend::registered_public_key(**record);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

Result<backend::PublicKeySample> PostgresBackend::sample_public_keys(std::uint64_t limit) const {
  auto client = get_client();
  if (!client) return std::unexpected(std::move(client.error()));
  auto count = (*client)->query(fmt::format("SELECT COUNT(*)::BIGINT FROM zuzadezuz.federation_keys WHERE {}", CURRENT_KEY));
  if (!count) return std::unexpected(backend_error(fmt::format("count_public_keys: {}", count.error().message)));
  auto total = safe_get_with<std::int64_t>(count->row(0), 0, backend_error);
  if (!total) return std::unexpected(std::move(total.error()));

  const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  auto ids = (*client)->query(
      fmt::format("SELECT key_id FROM zuzadezuz.federation_keys WHERE {} ORDER BY key_id LIMIT $1", CURRENT_KEY),
      {Param::int8(clamped)});
  if (!ids) return std::unexpected(backend_error(fmt::format("sample_public_keys: {}", ids.error().message)));
  backend::PublicKeySample out;
  out.size = std::max<std::int64_t>(0, *total);
  for (int i = 0; i < ids->size(); ++i) {
    auto id = safe_get_with<std::string>(ids->row(i), 0, backend_error);
    if (!id) return std::unexpected(std::move(id.error()));
    out.sample.push_back(std::move(*id));
  }
  return out;
}

}  // namespace dadur_persist::store::postgres
