#include "persist/maintenance/postgres.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include "base/src/result.hpp"
#include "persist/maintenance/archive_modules.hpp"
#include "persist/maintenance/retention_pass.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/server_message.hpp"

namespace dadur_persist::maintenance::postgres {

namespace pg = store::postgres;
namespace rfc3339 = dadur_base::rfc3339;
using pg::Param;

namespace {

constexpr std::string_view FOREIGN_KEY_VIOLATION = "23503";

std::expected<pg::PooledClient, Error> checkout(const pg::PostgresBackend& backend, std::string_view what) {
  auto client = backend.checkout();
  if (!client) return std::unexpected(Error{Error::Kind::Backend, fmt::format("{} pool: {}", what, client.error().message)});
  return std::move(*client);
}

template <class T>
T column(const pg::Row& row, std::string_view name) {
  auto value = pg::read_column<T>(row, name);
  if (!value) throw std::runtime_error(fmt::format("error retrieving column {}: {}", name, value.error()));
  return std::move(*value);
}

// The cutoff at the next whole microsecond (PostgreSQL keeps microseconds): every stored time
// earlier than the exact cutoff is earlier than this one, and no later time is.
rfc3339::Instant micros_up(rfc3339::Instant at) {
  if (at.nanos % 1000 == 0) return at;
  at.nanos += 1000 - at.nanos % 1000;
  if (at.nanos >= 1'000'000'000) {
    at.nanos -= 1'000'000'000;
    ++at.unix_seconds;
  }
  return at;
}

std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

Param opt_number(const std::optional<std::uint64_t>& v) {
  return v ? Param::int8(static_cast<std::int64_t>(*v)) : Param::null(pg::oid::INT8);
}

std::expected<std::uint64_t, Error> database_size(pg::Client& client) {
  auto rows = client.query("SELECT pg_database_size(current_database())");
  if (!rows) return std::unexpected(map_pg_error(rows.error(), "pg_database_size"));
  if (rows->empty()) return std::unexpected(Error{Error::Kind::Backend, "pg_database_size: no row"});
  auto size = pg::read_column<std::int64_t>(rows->row(0), 0);
  if (!size) return std::unexpected(Error{Error::Kind::Backend, fmt::format("pg_database_size: {}", size.error())});
  return non_negative(*size);
}

std::expected<std::uint64_t, Error> execute(pg::Client& client, std::string_view text, std::span<const Param> params,
                                            std::string_view context) {
  auto removed = client.execute(text, params);
  if (!removed) return std::unexpected(map_pg_error(removed.error(), context));
  return *removed;
}

// The expired keys, one autocommit DELETE each: a key that rows of other tables still
// reference fails alone at its commit (counted and kept).
std::expected<std::uint64_t, Error> archive_federation_keys(pg::Client& client, double window) {
  constexpr std::string_view context = "DELETE federation_keys";
  const std::array<Param, 1> cutoff{Param::float8(window)};
  auto rows = client.query(
      "SELECT key_id FROM zuzadezuz.federation_keys WHERE valid_until IS NOT NULL AND "
      "valid_until < NOW() - make_interval(secs => $1)",
      cutoff);
  if (!rows) return std::unexpected(map_pg_error(rows.error(), context));
  std::uint64_t deleted = 0;
  std::uint64_t kept = 0;
  for (int i = 0; i < rows->size(); ++i) {
    auto key_id = pg::read_column<std::string>(rows->row(i), "key_id");
    if (!key_id) return std::unexpected(Error{Error::Kind::Backend, fmt::format("{}: {}", context, key_id.error())});
    const std::array<Param, 2> params{Param::text(*key_id), Param::float8(window)};
    auto removed = client.execute(
        "DELETE FROM zuzadezuz.federation_keys WHERE key_id = $1 AND valid_until IS NOT NULL AND "
        "valid_until < NOW() - make_interval(secs => $2)",
        params);
    if (!removed) {
      if (removed.error().sqlstate == FOREIGN_KEY_VIOLATION) {
        ++kept;
        continue;
      }
      return std::unexpected(map_pg_error(removed.error(), context));
    }
    deleted += *removed;
  }
  if (kept > 0) archive::log_kept_keys(kept);
  return deleted;
}

}  // namespace

Error map_pg_error(const pg::PgError& error, std::string_view context) {
  return Error{Error::Kind::Backend, fmt::format("{}: {}", context, pg::server_message(error))};
}

RetentionPolicy pg_row_to_retention_policy(const pg::Row& row) {
  RetentionPolicy policy;
  policy.min_keep_secs = non_negative(column<std::int64_t>(row, "min_keep_secs"));
  policy.time_column = column<std::string>(row, "time_column");
  if (auto v = column<std::optional<std::int64_t>>(row, "pressure_trigger_bytes")) policy.pressure_trigger_bytes = non_negative(*v);
  if (auto v = column<std::optional<std::int64_t>>(row, "pressure_target_bytes")) policy.pressure_target_bytes = non_negative(*v);
  policy.interval_secs = non_negative(column<std::int64_t>(row, "interval_secs"));
  return policy;
}

std::expected<std::vector<RetentionPolicyRow>, Error> PostgresMaintenanceBackend::list_retention() const {
  auto client = DADUR_TRY(checkout(*backend_, "retention"));
  auto rows = client->query(
      "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs "
      "FROM zuzadezuz.retention_policies ORDER BY table_name");
  if (!rows) return std::unexpected(map_pg_error(rows.error(), "list_retention"));
  std::vector<RetentionPolicyRow> out;
  for (int i = 0; i < rows->size(); ++i) {
    out.push_back(RetentionPolicyRow{column<std::string>(rows->row(i), "table_name"),
                                     pg_row_to_retention_policy(rows->row(i))});
  }
  return out;
}

std::expected<std::optional<RetentionPolicy>, Error> PostgresMaintenanceBackend::get_retention(
    std::string_view table_name) const {
  auto client = DADUR_TRY(checkout(*backend_, "retention"));
  const std::array<Param, 1> params{Param::text(table_name)};
  auto rows = client->query(
      "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs "
      "FROM zuzadezuz.retention_policies WHERE table_name = $1",
      params);
  if (!rows) return std::unexpected(map_pg_error(rows.error(), "get_retention"));
  if (rows->empty()) return std::nullopt;
  return pg_row_to_retention_policy(rows->row(0));
}

std::expected<void, Error> PostgresMaintenanceBackend::set_retention(std::string_view table_name,
                                                                     const RetentionPolicy& policy) const {
  DADUR_TRY_VOID(validate_sql_identifier(table_name));
  DADUR_TRY_VOID(validate_sql_identifier(policy.time_column));
  DADUR_TRY_VOID(types::validate_policy_numbers(policy));
  auto client = DADUR_TRY(checkout(*backend_, "retention"));
  const std::array<Param, 6> params{Param::text(table_name),
                                    Param::text(policy.time_column),
                                    Param::int8(static_cast<std::int64_t>(policy.min_keep_secs)),
                                    opt_number(policy.pressure_trigger_bytes),
                                    opt_number(policy.pressure_target_bytes),
                                    Param::int8(static_cast<std::int64_t>(policy.interval_secs))};
  (void)DADUR_TRY(execute(
      *client,
      "INSERT INTO zuzadezuz.retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES ($1, $2, $3, $4, $5, $6, now()) "
      "ON CONFLICT (table_name) DO UPDATE SET time_column = EXCLUDED.time_column, "
      "min_keep_secs = EXCLUDED.min_keep_secs, pressure_trigger_bytes = EXCLUDED.pressure_trigger_bytes, "
      "pressure_target_bytes = EXCLUDED.pressure_target_bytes, interval_secs = EXCLUDED.interval_secs, "
      "updated_at = now()",
      params, "set_retention"));
  return {};
}

std::expected<std::vector<RetentionReport>, Error> PostgresMaintenanceBackend::run_retention(
    const rfc3339::Instant& now) const {
  const auto policies = DADUR_TRY(list_retention());
  auto client = DADUR_TRY(checkout(*backend_, "retention"));
  const auto measure = [&] { return database_size(*client); };
  const auto sweep = [&](const RetentionPolicyRow& row, const rfc3339::Instant& cutoff) {
    const std::array<Param, 1> params{Param::timestamptz(micros_up(cutoff))};
    return execute(*client, fmt::format("DELETE FROM {} WHERE {} < $1", row.table_name, row.policy.time_column), params,
                   "run_retention DELETE");
  };
  return retention_pass(policies, now, InvalidPolicy::EndThePass, measure, sweep);
}

std::expected<ArchiveReport, Error> PostgresMaintenanceBackend::archive_expired(ArchiveWindow window) const {
  auto client = DADUR_TRY(checkout(*backend_, "archive"));
  ArchiveReport report;
  const auto record = [&](std::string_view key, std::uint64_t count) {
    report.per_module[std::string(key)] = count;
    report.total_removed += count;
  };
  const auto seconds = [&](std::uint64_t default_secs) {
    return static_cast<double>(archive::window_or(window, default_secs));
  };
  if (window.custom_seconds) {
    const std::array<Param, 1> params{Param::float8(seconds(0))};
    record(archive::TELEMETRY,
           DADUR_TRY(execute(*client,
                             "DELETE FROM kavrigraph.telemetry_metrics WHERE observed_at < NOW() - make_interval(secs => $1)",
                             params, "DELETE telemetry (custom)")));
  } else {
    record(archive::TELEMETRY, DADUR_TRY(execute(*client, "DELETE FROM kavrigraph.telemetry_metrics WHERE expires_at < NOW()",
                                                 {}, "DELETE telemetry")));
  }
  {
    const std::array<Param, 1> params{Param::float8(seconds(archive::SECRETS_ACCESS_LOG_DEFAULT_SECS))};
    record(archive::SECRETS_ACCESS_LOG,
           DADUR_TRY(execute(*client,
                             "DELETE FROM zuzadezuz_secrets.access_log WHERE created_at < NOW() - make_interval(secs => $1)",
                             params, "DELETE secrets access_log")));
  }
  {
    const std::array<Param, 1> params{Param::float8(seconds(archive::INCIDENTS_DEFAULT_SECS))};
    record(archive::INCIDENTS,
           DADUR_TRY(execute(*client,
                             "DELETE FROM zuzadezuz.incident_records WHERE state = 'closed' AND "
                             "last_seen_at < NOW() - make_interval(secs => $1)",
                             params, "DELETE incidents")));
  }
  record(archive::FEDERATION_KEYS_EXPIRED,
         DADUR_TRY(archive_federation_keys(*client, seconds(archive::FEDERATION_KEYS_DEFAULT_SECS))));
  return report;
}

std::expected<VacuumReport, Error> PostgresMaintenanceBackend::vacuum_substrate() const {
  auto client = DADUR_TRY(checkout(*backend_, "vacuum"));
  const auto started = std::chrono::steady_clock::now();
  auto vacuumed = client->batch_execute("VACUUM ANALYZE");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!vacuumed) return std::unexpected(map_pg_error(vacuumed.error(), "VACUUM ANALYZE"));
  return VacuumReport{.dialect = "postgres", .elapsed_ms = types::elapsed_ms(elapsed)};
}

}  // namespace dadur_persist::maintenance::postgres
