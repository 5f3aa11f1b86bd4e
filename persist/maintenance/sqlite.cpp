#include "persist/maintenance/sqlite.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/src/log.hpp"
#include "base/src/result.hpp"
#include "persist/maintenance/archive_modules.hpp"
#include "persist/maintenance/retention_pass.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::maintenance::sqlite {

namespace sql = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
using sql::Connection;

namespace {

constexpr int SQLITE_CONSTRAINT_FOREIGNKEY = 787;

Error backend(std::string_view context, const sql::SqliteError& e) {
  return Error{Error::Kind::Backend, fmt::format("{}: {}", context, e.message)};
}

std::expected<std::int64_t, sql::SqliteError> int_column(const sql::Statement& row, std::string_view name) {
  const auto index = row.column_index(name);
  if (!index) return std::unexpected(sql::invalid_column_name(name));
  if (row.column_storage(*index) != sql::Storage::Integer) {
    return std::unexpected(sql::invalid_column_type(*index, name, sql::to_string(row.column_storage(*index))));
  }
  return row.column_int64(*index);
}

std::expected<std::optional<std::int64_t>, sql::SqliteError> opt_int_column(const sql::Statement& row,
                                                                            std::string_view name) {
  const auto index = row.column_index(name);
  if (!index) return std::unexpected(sql::invalid_column_name(name));
  if (row.column_storage(*index) == sql::Storage::Null) return std::nullopt;
  return DADUR_TRY(int_column(row, name));
}

std::expected<std::string, sql::SqliteError> text_column(const sql::Statement& row, std::string_view name) {
  const auto index = row.column_index(name);
  if (!index) return std::unexpected(sql::invalid_column_name(name));
  if (row.column_storage(*index) != sql::Storage::Text) {
    return std::unexpected(sql::invalid_column_type(*index, name, sql::to_string(row.column_storage(*index))));
  }
  return row.column_text(*index);
}

std::uint64_t non_negative(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

sql::Value opt_number(const std::optional<std::uint64_t>& v) {
  if (!v) return std::monostate{};
  return static_cast<std::int64_t>(*v);
}

// page_count x page_size, free pages included.
std::expected<std::uint64_t, sql::SqliteError> database_size(Connection& conn) {
  const auto pragma = [&](std::string_view text) -> std::expected<std::int64_t, sql::SqliteError> {
    auto stmt = DADUR_TRY(conn.prepare(text));
    return sql::query_one_column<std::int64_t>(stmt, {});
  };
  const std::int64_t pages = DADUR_TRY(pragma("PRAGMA page_count"));
  const std::int64_t page_size = DADUR_TRY(pragma("PRAGMA page_size"));
  return non_negative(pages) * non_negative(page_size);
}

std::expected<std::uint64_t, sql::SqliteError> run_delete(Connection& conn, std::string_view text,
                                                          std::span<const sql::Value> params) {
  auto stmt = DADUR_TRY(conn.prepare(text));
  DADUR_TRY_VOID(sql::bind_all(stmt, params));
  while (DADUR_TRY(stmt.step())) {
  }
  return non_negative(conn.changes());
}

std::string modifier(std::uint64_t seconds) { return fmt::format("-{} seconds", seconds); }

// The expired keys, one autocommit DELETE each, so a key that rows of other tables still
// reference fails alone (its foreign-key failure is counted and the key kept).
std::expected<std::uint64_t, Error> archive_federation_keys(Connection& conn, std::uint64_t window) {
  constexpr std::string_view context = "DELETE federation_keys";
  const std::string cutoff = modifier(window);
  std::vector<std::string> candidates;
  {
    auto stmt = conn.prepare(
        "SELECT key_id FROM federation_keys WHERE valid_until IS NOT NULL AND "
        "julianday(valid_until) < julianday('now', ?1)");
    if (!stmt) return std::unexpected(backend(context, stmt.error()));
    const std::array<sql::Value, 1> params{cutoff};
    if (auto bound = sql::bind_all(*stmt, params); !bound) return std::unexpected(backend(context, bound.error()));
    auto ids = sql::collect_text_column(*stmt);
    if (!ids) return std::unexpected(backend(context, ids.error()));
    candidates = std::move(*ids);
  }
  std::uint64_t deleted = 0;
  std::uint64_t kept = 0;
  for (const auto& key_id : candidates) {
    const std::array<sql::Value, 2> params{key_id, cutoff};
    auto removed = run_delete(conn,
                              "DELETE FROM federation_keys WHERE key_id = ?1 AND valid_until IS NOT NULL AND "
                              "julianday(valid_until) < julianday('now', ?2)",
                              params);
    if (!removed) {
      if (removed.error().code == SQLITE_CONSTRAINT_FOREIGNKEY) {
        ++kept;
        continue;
      }
      return std::unexpected(backend(context, removed.error()));
    }
    deleted += *removed;
  }
  if (kept > 0) archive::log_kept_keys(kept);
  return deleted;
}

}  // namespace

std::expected<RetentionPolicy, sql::SqliteError> sqlite_row_to_retention_policy(const sql::Statement& row) {
  RetentionPolicy policy;
  policy.min_keep_secs = non_negative(DADUR_TRY(int_column(row, "min_keep_secs")));
  policy.time_column = DADUR_TRY(text_column(row, "time_column"));
  if (auto v = DADUR_TRY(opt_int_column(row, "pressure_trigger_bytes"))) policy.pressure_trigger_bytes = non_negative(*v);
  if (auto v = DADUR_TRY(opt_int_column(row, "pressure_target_bytes"))) policy.pressure_target_bytes = non_negative(*v);
  policy.interval_secs = non_negative(DADUR_TRY(int_column(row, "interval_secs")));
  return policy;
}

std::expected<std::vector<RetentionPolicyRow>, Error> SqliteMaintenanceBackend::list_retention() const {
  auto rows = backend_->with_connection([](Connection& conn) -> std::expected<std::vector<RetentionPolicyRow>, sql::SqliteError> {
    auto stmt = DADUR_TRY(conn.prepare(
        "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs "
        "FROM retention_policies ORDER BY table_name"));
    std::vector<RetentionPolicyRow> out;
    while (DADUR_TRY(stmt.step())) {
      RetentionPolicyRow row;
      row.table_name = DADUR_TRY(text_column(stmt, "table_name"));
      row.policy = DADUR_TRY(sqlite_row_to_retention_policy(stmt));
      out.push_back(std::move(row));
    }
    return out;
  });
  if (!rows) return std::unexpected(backend("list_retention", rows.error()));
  return std::move(*rows);
}

std::expected<std::optional<RetentionPolicy>, Error> SqliteMaintenanceBackend::get_retention(
    std::string_view table_name) const {
  auto policy = backend_->with_connection(
      [&](Connection& conn) -> std::expected<std::optional<RetentionPolicy>, sql::SqliteError> {
        auto stmt = DADUR_TRY(conn.prepare(
            "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs "
            "FROM retention_policies WHERE table_name = ?1"));
        DADUR_TRY_VOID(stmt.bind(1, table_name));
        if (!DADUR_TRY(stmt.step())) return std::nullopt;
        return DADUR_TRY(sqlite_row_to_retention_policy(stmt));
      });
  if (!policy) return std::unexpected(backend("get_retention", policy.error()));
  return std::move(*policy);
}

std::expected<void, Error> SqliteMaintenanceBackend::set_retention(std::string_view table_name,
                                                                   const RetentionPolicy& policy) const {
  DADUR_TRY_VOID(validate_sql_identifier(table_name));
  DADUR_TRY_VOID(validate_sql_identifier(policy.time_column));
  DADUR_TRY_VOID(types::validate_policy_numbers(policy));
  const std::array<sql::Value, 7> params{
      std::string(table_name),
      policy.time_column,
      static_cast<std::int64_t>(policy.min_keep_secs),
      opt_number(policy.pressure_trigger_bytes),
      opt_number(policy.pressure_target_bytes),
      static_cast<std::int64_t>(policy.interval_secs),
      rfc3339::format(rfc3339::Instant::now(), rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero),
  };
  auto written = backend_->with_connection([&](Connection& conn) {
    return run_delete(conn,
                      "INSERT INTO retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
                      "pressure_target_bytes, interval_secs, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                      "ON CONFLICT(table_name) DO UPDATE SET time_column = excluded.time_column, "
                      "min_keep_secs = excluded.min_keep_secs, pressure_trigger_bytes = excluded.pressure_trigger_bytes, "
                      "pressure_target_bytes = excluded.pressure_target_bytes, interval_secs = excluded.interval_secs, "
                      "updated_at = excluded.updated_at",
                      params);
  });
  if (!written) return std::unexpected(backend("set_retention", written.error()));
  return {};
}

std::expected<std::vector<RetentionReport>, Error> SqliteMaintenanceBackend::run_retention(
    const rfc3339::Instant& now) const {
  const auto policies = DADUR_TRY(list_retention());
  constexpr std::string_view context = "run_retention";
  return backend_->with_connection([&](Connection& conn) {
    const auto measure = [&]() -> std::expected<std::uint64_t, Error> {
      auto size = database_size(conn);
      if (!size) return std::unexpected(backend(context, size.error()));
      return *size;
    };
    const auto sweep = [&](const RetentionPolicyRow& row,
                           const rfc3339::Instant& cutoff) -> std::expected<std::uint64_t, Error> {
      const std::array<sql::Value, 1> params{rfc3339::format(cutoff, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero)};
      auto removed = run_delete(
          conn, fmt::format("DELETE FROM {} WHERE julianday({}) < julianday(?1)", row.table_name, row.policy.time_column),
          params);
      if (!removed) return std::unexpected(backend(context, removed.error()));
      return *removed;
    };
    return retention_pass(policies, now, InvalidPolicy::PassOver, measure, sweep);
  });
}

std::expected<ArchiveReport, Error> SqliteMaintenanceBackend::archive_expired(ArchiveWindow window) const {
  return backend_->with_connection([&](Connection& conn) -> std::expected<ArchiveReport, Error> {
    ArchiveReport report;
    const auto record = [&](std::string_view key, std::uint64_t count) {
      report.per_module[std::string(key)] = count;
      report.total_removed += count;
    };
    const auto delete_older = [&](std::string_view text, std::string_view context,
                                  std::uint64_t seconds) -> std::expected<std::uint64_t, Error> {
      const std::array<sql::Value, 1> params{modifier(seconds)};
      auto removed = run_delete(conn, text, params);
      if (!removed) return std::unexpected(backend(context, removed.error()));
      return *removed;
    };
    if (window.custom_seconds) {
      record(archive::TELEMETRY,
             DADUR_TRY(delete_older("DELETE FROM kavrigraph_telemetry_metrics WHERE julianday(observed_at) < "
                                    "julianday('now', ?1)",
                                    "DELETE telemetry (custom)", archive::window_or(window, 0))));
    } else {
      auto removed = run_delete(
          conn, "DELETE FROM kavrigraph_telemetry_metrics WHERE julianday(expires_at) < julianday('now')", {});
      if (!removed) return std::unexpected(backend("DELETE telemetry", removed.error()));
      record(archive::TELEMETRY, *removed);
    }
    record(archive::SECRETS_ACCESS_LOG,
           DADUR_TRY(delete_older(
               "DELETE FROM zuzadezuz_secrets_access_log WHERE julianday(created_at) < julianday('now', ?1)",
               "DELETE secrets access_log", archive::window_or(window, archive::SECRETS_ACCESS_LOG_DEFAULT_SECS))));
    record(archive::INCIDENTS,
           DADUR_TRY(delete_older("DELETE FROM zuzadezuz_incident_records WHERE state = 'closed' AND "
                                  "julianday(last_seen_at) < julianday('now', ?1)",
                                  "DELETE incidents", archive::window_or(window, archive::INCIDENTS_DEFAULT_SECS))));
    record(archive::FEDERATION_KEYS_EXPIRED,
           DADUR_TRY(archive_federation_keys(conn, archive::window_or(window, archive::FEDERATION_KEYS_DEFAULT_SECS))));
    return report;
  });
}

std::expected<VacuumReport, Error> SqliteMaintenanceBackend::vacuum_substrate() const {
  const auto started = std::chrono::steady_clock::now();
  auto vacuumed = backend_->with_connection([](Connection& conn) { return conn.execute_batch("VACUUM; ANALYZE;"); });
  if (!vacuumed) return std::unexpected(backend("VACUUM", vacuumed.error()));
  return VacuumReport{.dialect = "sqlite", .elapsed_ms = types::elapsed_ms(std::chrono::steady_clock::now() - started)};
}

}  // namespace dadur_persist::maintenance::sqlite
