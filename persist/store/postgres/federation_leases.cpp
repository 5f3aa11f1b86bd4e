// The PostgreSQL directory's shared-instance leases and transport destinations.
#include <fmt/format.h>

#include "base/src/result.hpp"
#include "persist/store/postgres/federation_directory.hpp"
#include "persist/store/postgres/row_ext.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
using federation::SharedInstanceLease;
using federation::TransportDestination;

constexpr std::string_view LEASE_COLUMNS =
    "instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";

auto as_backend = [](std::string text) { return federation::backend(std::move(text)); };

template <class T>
federation::Result<T> col(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, as_backend);
}

federation::Result<SharedInstanceLease> decode_lease(const Row& row) {
  SharedInstanceLease lease;
  lease.instance_name = DADUR_TRY(col<std::string>(row, "instance_name"));
  lease.owner_pid = DADUR_TRY(col<std::int32_t>(row, "owner_pid"));
  lease.owner_hostname = DADUR_TRY(col<std::string>(row, "owner_hostname"));
  lease.acquired_at = DADUR_TRY(col<rfc3339::Instant>(row, "acquired_at"));
  lease.last_heartbeat_at = DADUR_TRY(col<rfc3339::Instant>(row, "last_heartbeat_at"));
  lease.lease_version = DADUR_TRY(col<std::int64_t>(row, "lease_version"));
  return lease;
}

federation::Result<std::optional<SharedInstanceLease>> first_lease(const Rows& rows) {
  if (rows.empty()) return std::nullopt;
  return DADUR_TRY(decode_lease(rows.row(0)));
}

std::chrono::nanoseconds staleness_window(std::optional<std::chrono::nanoseconds> given) {
  if (!given || given->count() < 0) return federation::shared_instance::DEFAULT_STALENESS_WINDOW;
  return *given;
}

// The database keeps times to the microsecond.
rfc3339::Instant micros(rfc3339::Instant at) {
  at.nanos -= at.nanos % 1000;
  return at;
}

}  // namespace

federation::Result<std::optional<SharedInstanceLease>> PostgresFederationDirectory::try_acquire_shared_instance(
    std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
    std::optional<std::chrono::nanoseconds> window) const {
  const auto now = micros(rfc3339::Instant::now());
  const auto threshold = rfc3339::Instant::from_sys(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now.to_sys() - staleness_window(window)));
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      fmt::format("INSERT INTO zuzadezuz.shared_instance_leases ({0}) VALUES ($1, $2, $3, $4, $4, 1) "
                  "ON CONFLICT (instance_name) DO UPDATE SET owner_pid = EXCLUDED.owner_pid, "
                  "owner_hostname = EXCLUDED.owner_hostname, acquired_at = EXCLUDED.acquired_at, "
                  "last_heartbeat_at = EXCLUDED.last_heartbeat_at, "
                  "lease_version = shared_instance_leases.lease_version + 1 "
                  "WHERE shared_instance_leases.last_heartbeat_at < $5 RETURNING {0}",
                  LEASE_COLUMNS),
      {Param::text(instance_name), Param::int4(owner_pid), Param::text(owner_hostname), Param::timestamptz(now),
       Param::timestamptz(threshold)});
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("try_acquire_shared_instance: {}", rows.error().message)));
  }
  return first_lease(*rows);
}

federation::Result<std::optional<SharedInstanceLease>> PostgresFederationDirectory::heartbeat_shared_instance(
    const SharedInstanceLease& lease) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      fmt::format("UPDATE zuzadezuz.shared_instance_leases SET last_heartbeat_at = $1 WHERE instance_name = $2 "
                  "AND lease_version = $3 AND owner_pid = $4 RETURNING {}",
                  LEASE_COLUMNS),
      {Param::timestamptz(micros(rfc3339::Instant::now())), Param::text(lease.instance_name),
       Param::int8(lease.lease_version), Param::int4(lease.owner_pid)});
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("heartbeat_shared_instance: {}", rows.error().message)));
  }
  return first_lease(*rows);
}

federation::Result<std::optional<SharedInstanceLease>> PostgresFederationDirectory::lookup_shared_instance_lease(
    std::string_view instance_name) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      fmt::format("SELECT {} FROM zuzadezuz.shared_instance_leases WHERE instance_name = $1", LEASE_COLUMNS),
      {Param::text(instance_name)});
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("lookup_shared_instance_lease: {}", rows.error().message)));
  }
  return first_lease(*rows);
}

federation::Result<void> PostgresFederationDirectory::release_shared_instance_lease(const SharedInstanceLease& lease) const {
  auto client = DADUR_TRY(this->client());
  auto done = client->execute(
      "DELETE FROM zuzadezuz.shared_instance_leases WHERE instance_name = $1 AND lease_version = $2 AND owner_pid = $3",
      {Param::text(lease.instance_name), Param::int8(lease.lease_version), Param::int4(lease.owner_pid)});
  if (!done) {
    return std::unexpected(federation::backend(fmt::format("release_shared_instance_lease: {}", done.error().message)));
  }
  return {};
}

federation::Result<void> PostgresFederationDirectory::put_transport_destination(const TransportDestination& d) const {
  auto client = DADUR_TRY(this->client());
  auto done = client->execute(
      "INSERT INTO zuzadezuz.transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, "
      "last_seen_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (occurrence_key_id, transport_kind, destination) "
      "DO UPDATE SET asserted_at = EXCLUDED.asserted_at, last_seen_at = EXCLUDED.last_seen_at",
      {Param::text(d.occurrence_key_id), Param::text(d.transport_kind), Param::text(d.destination),
       Param::timestamptz(d.asserted_at),
       d.last_seen_at ? Param::timestamptz(*d.last_seen_at) : Param::null(oid::TIMESTAMPTZ)});
  if (!done) return std::unexpected(federation::backend(fmt::format("put_transport_destination: {}", done.error().message)));
  return {};
}

federation::Result<std::vector<TransportDestination>> PostgresFederationDirectory::list_transport_destinations_for(
    std::string_view occurrence_key_id) const {
  auto client = DADUR_TRY(this->client());
  auto rows = client->query(
      "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at FROM "
      "zuzadezuz.transport_destinations WHERE occurrence_key_id = $1 ORDER BY transport_kind, destination",
      {Param::text(occurrence_key_id)});
  if (!rows) {
    return std::unexpected(federation::backend(fmt::format("list_transport_destinations_for: {}", rows.error().message)));
  }
  std::vector<TransportDestination> out;
  for (int i = 0; i < rows->size(); ++i) {
    const Row row = rows->row(i);
    TransportDestination d;
    d.occurrence_key_id = DADUR_TRY(col<std::string>(row, 0));
    d.transport_kind = DADUR_TRY(col<std::string>(row, 1));
    d.destination = DADUR_TRY(col<std::string>(row, 2));
    d.asserted_at = DADUR_TRY(col<rfc3339::Instant>(row, 3));
    d.last_seen_at = DADUR_TRY(col<std::optional<rfc3339::Instant>>(row, 4));
    out.push_back(std::move(d));
  }
  return out;
}

federation::Result<bool> PostgresFederationDirectory::remove_transport_destination(std::string_view occurrence_key_id,
                                                                                   std::string_view transport_kind,
                                                                                   std::string_view destination) const {
  auto client = DADUR_TRY(this->client());
  auto deleted = client->execute(
      "DELETE FROM zuzadezuz.transport_destinations WHERE occurrence_key_id = $1 AND transport_kind = $2 AND "
      "destination = $3",
      {Param::text(occurrence_key_id), Param::text(transport_kind), Param::text(destination)});
  if (!deleted) {
    return std::unexpected(federation::backend(fmt::format("remove_transport_destination: {}", deleted.error().message)));
  }
  return *deleted > 0;
}

}  // namespace dadur_persist::store::postgres
