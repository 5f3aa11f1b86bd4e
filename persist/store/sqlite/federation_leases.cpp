// The SQLite directory's shared-instance leases and transport destinations.
#include <limits>

#include <fmt/format.h>

#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/federation_rows.hpp"

namespace dadur_persist::store::sqlite {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
using federation::SharedInstanceLease;
using federation::TransportDestination;
using federation_rows::Columns;
using federation_rows::Read;

constexpr std::string_view LEASE_SELECT =
    "SELECT instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version "
    "FROM shared_instance_leases WHERE instance_name = ?1";

// Lease times: six fractional digits and "Z", one fixed width, so text order is time order.
std::string lease_time_text(const rfc3339::Instant& at) {
  return rfc3339::format(at, rfc3339::Fraction::Micros, rfc3339::Zone::Z);
}

Read<SharedInstanceLease> decode_lease(const Statement& row) {
  const Columns c(row);
  SharedInstanceLease lease;
  lease.instance_name = DADUR_TRY(c.text("instance_name"));
  const std::int64_t pid = DADUR_TRY(c.integer("owner_pid"));
  if (pid < std::numeric_limits<std::int32_t>::min() || pid > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(integer_out_of_range(DADUR_TRY(c.index("owner_pid")), pid));
  }
  lease.owner_pid = static_cast<std::int32_t>(pid);
  lease.owner_hostname = DADUR_TRY(c.text("owner_hostname"));
  lease.acquired_at = DADUR_TRY(c.time("acquired_at"));
  lease.last_heartbeat_at = DADUR_TRY(c.time("last_heartbeat_at"));
  lease.lease_version = DADUR_TRY(c.integer("lease_version"));
  return lease;
}

Read<std::optional<SharedInstanceLease>> read_lease(Connection& conn, std::string_view instance_name) {
  auto stmt = DADUR_TRY(conn.prepare(LEASE_SELECT));
  DADUR_TRY_VOID(stmt.bind(1, instance_name));
  if (!DADUR_TRY(stmt.step())) return std::nullopt;
  return DADUR_TRY(decode_lease(stmt));
}

// The window that decides staleness: the given one, or 30 s when none is given or it is negative.
std::chrono::nanoseconds staleness_window(std::optional<std::chrono::nanoseconds> given) {
  if (!given || given->count() < 0) return federation::shared_instance::DEFAULT_STALENESS_WINDOW;
  return *given;
}

}  // namespace

federation::Result<std::optional<SharedInstanceLease>> SqliteFederationDirectory::try_acquire_shared_instance(
    std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
    std::optional<std::chrono::nanoseconds> window) const {
  const auto now = rfc3339::Instant::now();
  const auto threshold = rfc3339::Instant::from_sys(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now.to_sys() - staleness_window(window)));
  const Value params[] = {std::string(instance_name), std::int64_t{owner_pid}, std::string(owner_hostname),
                          lease_time_text(now), lease_time_text(threshold)};
  auto lease = backend_->with_connection([&](Connection& conn) -> Read<std::optional<SharedInstanceLease>> {
    auto stmt = DADUR_TRY(conn.prepare(
        "INSERT INTO shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, "
        "lease_version) VALUES (?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT(instance_name) DO UPDATE SET "
        "owner_pid = excluded.owner_pid, owner_hostname = excluded.owner_hostname, acquired_at = excluded.acquired_at, "
        "last_heartbeat_at = excluded.last_heartbeat_at, lease_version = shared_instance_leases.lease_version + 1 "
        "WHERE shared_instance_leases.last_heartbeat_at < ?5"));
    DADUR_TRY_VOID(bind_all(stmt, params));
    DADUR_TRY(stmt.step());
    if (conn.changes() == 0) return std::nullopt;
    return read_lease(conn, instance_name);
  });
  if (!lease) {
    return std::unexpected(federation::backend(fmt::format("try_acquire_shared_instance: {}", lease.error().message)));
  }
  return std::move(*lease);
}

federation::Result<std::optional<SharedInstanceLease>> SqliteFederationDirectory::heartbeat_shared_instance(
    const SharedInstanceLease& lease) const {
  const Value params[] = {lease_time_text(rfc3339::Instant::now()), lease.instance_name, lease.lease_version,
                          std::int64_t{lease.owner_pid}};
  auto renewed = backend_->with_connection([&](Connection& conn) -> Read<std::optional<SharedInstanceLease>> {
    auto stmt = DADUR_TRY(conn.prepare(
        "UPDATE shared_instance_leases SET last_heartbeat_at = ?1 WHERE instance_name = ?2 AND lease_version = ?3 "
        "AND owner_pid = ?4"));
    DADUR_TRY_VOID(bind_all(stmt, params));
    DADUR_TRY(stmt.step());
    if (conn.changes() == 0) return std::nullopt;
    return read_lease(conn, lease.instance_name);
  });
  if (!renewed) {
    return std::unexpected(federation::backend(fmt::format("heartbeat_shared_instance: {}", renewed.error().message)));
  }
  return std::move(*renewed);
}

federation::Result<std::optional<SharedInstanceLease>> SqliteFederationDirectory::lookup_shared_instance_lease(
    std::string_view instance_name) const {
  auto lease = backend_->with_connection([&](Connection& conn) { return read_lease(conn, instance_name); });
  if (!lease) {
    return std::unexpected(federation::backend(fmt::format("lookup_shared_instance_lease: {}", lease.error().message)));
  }
  return std::move(*lease);
}

federation::Result<void> SqliteFederationDirectory::release_shared_instance_lease(const SharedInstanceLease& lease) const {
  const Value params[] = {lease.instance_name, lease.lease_version, std::int64_t{lease.owner_pid}};
  auto done = backend_->with_connection([&](Connection& conn) -> Read<void> {
    auto stmt = DADUR_TRY(conn.prepare(
        "DELETE FROM shared_instance_leases WHERE instance_name = ?1 AND lease_version = ?2 AND owner_pid = ?3"));
    DADUR_TRY_VOID(bind_all(stmt, params));
    DADUR_TRY(stmt.step());
    return {};
  });
  if (!done) {
    return std::unexpected(federation::backend(fmt::format("release_shared_instance_lease: {}", done.error().message)));
  }
  return {};
}

federation::Result<void> SqliteFederationDirectory::put_transport_destination(const TransportDestination& d) const {
  const Value params[] = {d.occurrence_key_id, d.transport_kind, d.destination, sqlite_time_text(d.asserted_at),
                          d.last_seen_at ? Value(sqlite_time_text(*d.last_seen_at)) : Value()};
  auto done = backend_->with_connection([&](Connection& conn) -> Read<void> {
    auto stmt = DADUR_TRY(conn.prepare(
        "INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(occurrence_key_id, transport_kind, destination) DO UPDATE SET "
        "asserted_at = excluded.asserted_at, last_seen_at = excluded.last_seen_at"));
    DADUR_TRY_VOID(bind_all(stmt, params));
    DADUR_TRY(stmt.step());
    return {};
  });
  if (!done) return std::unexpected(federation::backend(fmt::format("put_transport_destination: {}", done.error().message)));
  return {};
}

federation::Result<std::vector<TransportDestination>> SqliteFederationDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) const {
  auto rows = backend_->with_connection([&](Connection& conn) -> Read<std::vector<TransportDestination>> {
    auto stmt = DADUR_TRY(conn.prepare(
        "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at FROM transport_destinations "
        "WHERE occurrence_key_id = ?1 ORDER BY transport_kind, destination"));
    DADUR_TRY_VOID(stmt.bind(1, occurrence_key_id));
    std::vector<TransportDestination> out;
    while (DADUR_TRY(stmt.step())) {
      const Columns c(stmt);
      TransportDestination d;
      d.occurrence_key_id = DADUR_TRY(c.text("occurrence_key_id"));
      d.transport_kind = DADUR_TRY(c.text("transport_kind"));
      d.destination = DADUR_TRY(c.text("destination"));
      d.asserted_at = DADUR_TRY(c.time("asserted_at"));
      // Advisory liveness: a text that does not read counts as never seen.
      if (auto seen = DADUR_TRY(c.opt_text("last_seen_at"))) {
        if (auto at = parse_rfc3339(*seen)) d.last_seen_at = *at;
      }
      out.push_back(std::move(d));
    }
    return out;
  });
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("list_transport_destinations_for: {}", rows.error().message)));
  }
  return std::move(*rows);
}

federation::Result<bool> SqliteFederationDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                                                 std::string_view transport_kind,
                                                                                 std::string_view destination) const {
  const Value params[] = {std::string(occurrence_key_id), std::string(transport_kind), std::string(destination)};
  auto changed = backend_->with_connection([&](Connection& conn) -> Read<std::int64_t> {
    auto stmt = DADUR_TRY(conn.prepare(
        "DELETE FROM transport_destinations WHERE occurrence_key_id = ?1 AND transport_kind = ?2 AND destination = ?3"));
    DADUR_TRY_VOID(bind_all(stmt, params));
    DADUR_TRY(stmt.step());
    return conn.changes();
  });
  if (!changed) {
    return std::unexpected(federation::backend(fmt::format("remove_transport_destination: {}", changed.error().message)));
  }
  return *changed > 0;
}

}  // namespace dadur_persist::store::sqlite
