#include "persist/store/postgres/outbound_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/src/result.hpp"
#include "persist/federation/goal.hpp"
#include "persist/outbound/timing.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/transaction.hpp"

namespace dadur_persist::store::postgres {

namespace {

namespace ob = dadur_persist::outbound;
using ob::Error;
using ob::OutboundRow;
using ob::Result;
using ob::types::Instant;

constexpr std::string_view SELECT_ROW =
    "SELECT queue_id::text AS queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by FROM zuzadezuz.edge_outbound_queue";

constexpr std::string_view RETURNING_ROW =
    "RETURNING q.queue_id::text AS queue_id, q.sender_key_id, q.destination_key_id, q.message_type, "
    "q.edge_schema_version, q.envelope_bytes, q.body_sha256, q.body_size_bytes, q.status, q.enqueued_at, "
    "q.next_attempt_after, q.last_attempt_at, q.transport_delivered_at, q.delivered_at, q.abandoned_at, "
    "q.abandoned_reason, q.attempt_count, q.max_attempts, q.ttl_seconds, q.last_error_class, q.last_error_detail, "
    "q.last_transport, q.requires_ack, q.ack_timeout_seconds, q.ack_envelope_bytes, q.ack_received_at, "
    "q.claimed_until, q.claimed_by";

Error backend_error(std::string_view step, const PgError& e) {
  return Error::backend(fmt::format("{}: {}", step, e.message));
}

Error not_in(std::string_view queue_id, std::string_view state) {
  return Error::invalid_transition(fmt::format("queue_id {} not in '{}'", queue_id, state));
}

template <typename T>
Result<T> get(const Row& row, const Column& column) {
  return safe_get_with<T>(row, column, [](std::string message) { return Error::backend(std::move(message)); });
}

// The key is a UUID: an id in no UUID form names no row, and is answered as such before any
// statement (the cast would otherwise fail the statement).
bool uuid_form(std::string_view queue_id) { return federation::goal::parse_uuid(queue_id).has_value(); }

Result<PooledClient> checkout(const PostgresBackend& backend) {
  auto client = backend.checkout();
  if (!client) return std::unexpected(backend_error("pool", client.error()));
  return std::move(*client);
}

Result<std::vector<OutboundRow>> decode_all(const Rows& rows) {
  std::vector<OutboundRow> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) out.push_back(DADUR_TRY(pg_row_to_outbound_row(rows.row(i))));
  return out;
}

Result<std::optional<OutboundRow>> decode_optional(const Rows& rows) {
  if (rows.empty()) return std::optional<OutboundRow>{};
  return DADUR_TRY(pg_row_to_outbound_row(rows.row(0)));
}

Param text(std::string_view v) { return Param::text(v); }

}  // namespace

Result<OutboundRow> pg_row_to_outbound_row(const Row& row) {
  OutboundRow out;
  const std::string status = DADUR_TRY(get<std::string>(row, "status"));
  auto parsed_status = ob::types::parse_outbound_status(status);
  if (!parsed_status) {
    return std::unexpected(Error::backend(fmt::format("unknown status in edge_outbound_queue: {}", status)));
  }
  out.status = *parsed_status;

  if (auto reason = DADUR_TRY(get<std::optional<std::string>>(row, "abandoned_reason"))) {
    auto parsed = ob::types::parse_abandoned_reason(*reason);
    if (!parsed) return std::unexpected(Error::backend(fmt::format("unknown abandoned_reason: {}", *reason)));
    out.abandoned_reason = *parsed;
  }

  const dadur_base::Bytes hash = DADUR_TRY(get<dadur_base::Bytes>(row, "body_sha256"));
  if (hash.size() != out.body_sha256.size()) {
    return std::unexpected(Error::backend(fmt::format("body_sha256 wrong length: {} (expected 32)", hash.size())));
  }
  std::copy(hash.begin(), hash.end(), out.body_sha256.begin());

  out.queue_id = DADUR_TRY(get<std::string>(row, "queue_id"));
  out.sender_key_id = DADUR_TRY(get<std::string>(row, "sender_key_id"));
  out.destination_key_id = DADUR_TRY(get<std::string>(row, "destination_key_id"));
  out.message_type = DADUR_TRY(get<std::string>(row, "message_type"));
  out.edge_schema_version = DADUR_TRY(get<std::string>(row, "edge_schema_version"));
  out.envelope_bytes = DADUR_TRY(get<dadur_base::Bytes>(row, "envelope_bytes"));
  out.body_size_bytes = DADUR_TRY(get<std::int32_t>(row, "body_size_bytes"));
  out.enqueued_at = DADUR_TRY(get<Instant>(row, "enqueued_at"));
  out.next_attempt_after = DADUR_TRY(get<Instant>(row, "next_attempt_after"));
  out.last_attempt_at = DADUR_TRY(get<std::optional<Instant>>(row, "last_attempt_at"));
  out.transport_delivered_at = DADUR_TRY(get<std::optional<Instant>>(row, "transport_delivered_at"));
  out.delivered_at = DADUR_TRY(get<std::optional<Instant>>(row, "delivered_at"));
  out.abandoned_at = DADUR_TRY(get<std::optional<Instant>>(row, "abandoned_at"));
  out.attempt_count = DADUR_TRY(get<std::int32_t>(row, "attempt_count"));
  out.max_attempts = DADUR_TRY(get<std::int32_t>(row, "max_attempts"));
  out.ttl_seconds = DADUR_TRY(get<std::int64_t>(row, "ttl_seconds"));
  out.last_error_class = DADUR_TRY(get<std::optional<std::string>>(row, "last_error_class"));
  out.last_error_detail = DADUR_TRY(get<std::optional<std::string>>(row, "last_error_detail"));
  out.last_transport = DADUR_TRY(get<std::optional<std::string>>(row, "last_transport"));
  out.requires_ack = DADUR_TRY(get<bool>(row, "requires_ack"));
  out.ack_timeout_seconds = DADUR_TRY(get<std::optional<std::int64_t>>(row, "ack_timeout_seconds"));
  out.ack_envelope_bytes = DADUR_TRY(get<std::optional<dadur_base::Bytes>>(row, "ack_envelope_bytes"));
  out.ack_received_at = DADUR_TRY(get<std::optional<Instant>>(row, "ack_received_at"));
  out.claimed_until = DADUR_TRY(get<std::optional<Instant>>(row, "claimed_until"));
  out.claimed_by = DADUR_TRY(get<std::optional<std::string>>(row, "claimed_by"));
  return out;
}

PostgresOutboundQueue::PostgresOutboundQueue(std::shared_ptr<const PostgresBackend> backend, outbound::Clock clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

Result<std::string> PostgresOutboundQueue::enqueue_outbound(
    std::string_view sender_key_id, std::string_view destination_key_id, std::string_view message_type,
    std::string_view edge_schema_version, dadur_base::ByteView envelope_bytes, const ob::types::Sha256& body_sha256,
    std::int32_t body_size_bytes, bool requires_ack, std::optional<std::int64_t> ack_timeout_seconds,
    std::int32_t max_attempts, std::int64_t ttl_seconds, Instant initial_next_attempt_after) const {
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 12> params{
      text(sender_key_id),
      text(destination_key_id),
      text(message_type),
      text(edge_schema_version),
      Param::bytea(envelope_bytes),
      Param::bytea(body_sha256),
      Param::int4(body_size_bytes),
      Param::timestamptz(initial_next_attempt_after),
      Param::int4(max_attempts),
      Param::int8(ttl_seconds),
      Param::boolean(requires_ack),
      ack_timeout_seconds ? Param::int8(*ack_timeout_seconds) : Param::null(oid::INT8),
  };
  auto rows = client->query(
      "INSERT INTO zuzadezuz.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
      "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
      "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', $8, $9, $10, $11, $12) RETURNING queue_id::text",
      params);
  if (!rows) return std::unexpected(backend_error("enqueue_outbound", rows.error()));
  if (rows->size() != 1) {
    return std::unexpected(
        Error::backend(fmt::format("enqueue_outbound: expected one returned row, got {}", rows->size())));
  }
  return get<std::string>(rows->row(0), 0);
}

Result<std::vector<OutboundRow>> PostgresOutboundQueue::claim_pending_outbound(std::int64_t batch_size,
                                                                               std::int64_t claim_duration_seconds,
                                                                               std::string_view claimed_by) const {
  auto client = DADUR_TRY(checkout(*backend_));
  auto tx = Transaction::begin(*client);
  if (!tx) return std::unexpected(backend_error("begin tx", tx.error()));
  const Instant now = clock_();
  const auto claim_end = ob::plus_seconds(now, claim_duration_seconds);
  if (!claim_end) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("claim_duration_seconds out of range: {}", claim_duration_seconds)));
  }
  const std::array<Param, 4> params{Param::timestamptz(now), Param::int8(batch_size), Param::timestamptz(*claim_end),
                                    text(claimed_by)};
  auto rows = client->query(
      fmt::format("WITH picked AS (SELECT queue_id FROM zuzadezuz.edge_outbound_queue WHERE status = 'pending' "
                  "AND next_attempt_after <= $1 ORDER BY next_attempt_after ASC LIMIT $2 FOR UPDATE SKIP LOCKED) "
                  "UPDATE zuzadezuz.edge_outbound_queue q SET status = 'sending', last_attempt_at = $1, "
                  "attempt_count = attempt_count + 1, claimed_until = $3, claimed_by = $4 FROM picked "
                  "WHERE q.queue_id = picked.queue_id {}",
                  RETURNING_ROW),
      params);
  if (!rows) return std::unexpected(backend_error("claim_pending_outbound", rows.error()));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(backend_error("commit claim", committed.error()));
  }
  return decode_all(*rows);
}

Result<std::uint64_t> PostgresOutboundQueue::sweep_expired_claims() const {
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 1> params{Param::timestamptz(clock_())};
  auto changed = client->execute(
      "UPDATE zuzadezuz.edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
      "WHERE status = 'sending' AND claimed_until < $1",
      params);
  if (!changed) return std::unexpected(backend_error("sweep_expired_claims", changed.error()));
  return *changed;
}

Result<void> PostgresOutboundQueue::mark_transport_delivered(std::string_view queue_id,
                                                             std::string_view transport) const {
  if (!uuid_form(queue_id)) return std::unexpected(not_in(queue_id, "sending"));
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 3> params{Param::timestamptz(clock_()), text(transport), text(queue_id)};
  auto changed = client->execute(
      "UPDATE zuzadezuz.edge_outbound_queue SET "
      "status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' END, "
      "transport_delivered_at = $1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE $1 END, "
      "last_transport = $2, claimed_until = NULL, claimed_by = NULL "
      "WHERE queue_id = $3::uuid AND status = 'sending'",
      params);
  if (!changed) return std::unexpected(backend_error("mark_transport_delivered", changed.error()));
  if (*changed == 0) return std::unexpected(not_in(queue_id, "sending"));
  return {};
}

Result<ob::TransportFailureOutcome> PostgresOutboundQueue::mark_transport_failed(std::string_view queue_id,
                                                                                 std::string_view error_class,
                                                                                 std::string_view error_detail,
                                                                                 std::string_view transport,
                                                                                 Instant next_attempt_after) const {
  if (!uuid_form(queue_id)) return std::unexpected(not_in(queue_id, "sending"));
  auto client = DADUR_TRY(checkout(*backend_));
  auto tx = Transaction::begin(*client);
  if (!tx) return std::unexpected(backend_error("begin tx", tx.error()));
  const std::array<Param, 1> lookup_params{text(queue_id)};
  auto found = client->query(
      "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds FROM zuzadezuz.edge_outbound_queue "
      "WHERE queue_id = $1::uuid AND status = 'sending' FOR UPDATE",
      lookup_params);
  if (!found) return std::unexpected(backend_error("mark_transport_failed lookup", found.error()));
  if (found->empty()) return std::unexpected(not_in(queue_id, "sending"));
  const Row row = found->row(0);
  const std::int32_t attempt_count = DADUR_TRY(get<std::int32_t>(row, 0));
  const std::int32_t max_attempts = DADUR_TRY(get<std::int32_t>(row, 1));
  const Instant enqueued_at = DADUR_TRY(get<Instant>(row, 2));
  const std::int64_t ttl_seconds = DADUR_TRY(get<std::int64_t>(row, 3));
  const Instant now = clock_();

  const auto reason = ob::abandon_reason(enqueued_at, now, ttl_seconds, attempt_count, max_attempts);
  if (reason) {
    const std::array<Param, 6> params{Param::timestamptz(now), text(ob::types::to_string(*reason)),
                                      text(error_class),        text(error_detail),
                                      text(transport),          text(queue_id)};
    auto updated = client->execute(
        "UPDATE zuzadezuz.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = $2, "
        "last_error_class = $3, last_error_detail = $4, last_transport = $5, claimed_until = NULL, "
        "claimed_by = NULL WHERE queue_id = $6::uuid",
        params);
    if (!updated) return std::unexpected(backend_error("mark abandoned", updated.error()));
  } else {
    const std::array<Param, 5> params{Param::timestamptz(next_attempt_after), text(error_class), text(error_detail),
                                      text(transport), text(queue_id)};
    auto updated = client->execute(
        "UPDATE zuzadezuz.edge_outbound_queue SET status = 'pending', next_attempt_after = $1, "
        "last_error_class = $2, last_error_detail = $3, last_transport = $4, claimed_until = NULL, "
        "claimed_by = NULL WHERE queue_id = $5::uuid",
        params);
    if (!updated) return std::unexpected(backend_error("mark retrying", updated.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(backend_error("commit mark_transport_failed", committed.error()));
  }
  if (reason) return ob::TransportFailureOutcome::abandoned();
  return ob::TransportFailureOutcome::retrying(attempt_count);
}

Result<void> PostgresOutboundQueue::mark_replay_resolved(std::string_view queue_id) const {
  if (!uuid_form(queue_id)) return {};
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 2> params{Param::timestamptz(clock_()), text(queue_id)};
  auto changed = client->execute(
      "UPDATE zuzadezuz.edge_outbound_queue SET status = 'delivered', delivered_at = $1, claimed_until = NULL, "
      "claimed_by = NULL WHERE queue_id = $2::uuid AND status NOT IN ('delivered', 'abandoned')",
      params);
  if (!changed) return std::unexpected(backend_error("mark_replay_resolved", changed.error()));
  return {};
}

Result<std::optional<OutboundRow>> PostgresOutboundQueue::match_ack_to_outbound(
    const ob::types::Sha256& in_reply_to_sha256, std::optional<std::string_view> destination_key_id) const {
  auto client = DADUR_TRY(checkout(*backend_));
  std::vector<Param> params{Param::bytea(in_reply_to_sha256)};
  if (destination_key_id) params.push_back(text(*destination_key_id));
  auto rows = client->query(fmt::format("{} WHERE body_sha256 = $1 AND status = 'awaiting_ack'{} LIMIT 1", SELECT_ROW,
                                        destination_key_id ? " AND destination_key_id = $2" : ""),
                            params);
  if (!rows) return std::unexpected(backend_error("match_ack_to_outbound", rows.error()));
  return decode_optional(*rows);
}

Result<void> PostgresOutboundQueue::mark_ack_received(std::string_view queue_id,
                                                      dadur_base::ByteView ack_envelope_bytes) const {
  if (!uuid_form(queue_id)) return std::unexpected(not_in(queue_id, "awaiting_ack"));
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 3> params{Param::bytea(ack_envelope_bytes), Param::timestamptz(clock_()), text(queue_id)};
  auto changed = client->execute(
      "UPDATE zuzadezuz.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, ack_received_at = $2, "
      "delivered_at = $2 WHERE queue_id = $3::uuid AND status = 'awaiting_ack'",
      params);
  if (!changed) return std::unexpected(backend_error("mark_ack_received", changed.error()));
  if (*changed == 0) return std::unexpected(not_in(queue_id, "awaiting_ack"));
  return {};
}

Result<std::uint64_t> PostgresOutboundQueue::sweep_ack_timeouts() const {
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 1> params{Param::timestamptz(clock_())};
  auto rows = client->query(
      "WITH timed_out AS ("
      "SELECT queue_id, attempt_count, max_attempts, enqueued_at, ttl_seconds FROM zuzadezuz.edge_outbound_queue "
      "WHERE status = 'awaiting_ack' AND transport_delivered_at + (ack_timeout_seconds || ' seconds')::interval < $1 "
      "FOR UPDATE), "
      "abandoned AS ("
      "UPDATE zuzadezuz.edge_outbound_queue q SET status = 'abandoned', abandoned_at = $1, "
      "abandoned_reason = CASE WHEN ($1 - q.enqueued_at) > (q.ttl_seconds || ' seconds')::interval "
      "THEN 'ttl_expired' ELSE 'max_attempts' END, "
      "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
      "FROM timed_out t WHERE q.queue_id = t.queue_id AND (t.attempt_count >= t.max_attempts "
      "OR ($1 - t.enqueued_at) > (t.ttl_seconds || ' seconds')::interval) RETURNING q.queue_id), "
      "retried AS ("
      "UPDATE zuzadezuz.edge_outbound_queue q SET status = 'pending', next_attempt_after = $1 + interval '60 seconds', "
      "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
      "FROM timed_out t WHERE q.queue_id = t.queue_id AND t.attempt_count < t.max_attempts "
      "AND ($1 - t.enqueued_at) <= (t.ttl_seconds || ' seconds')::interval RETURNING q.queue_id) "
      "SELECT (SELECT COUNT(*) FROM abandoned) + (SELECT COUNT(*) FROM retried)",
      params);
  if (!rows) return std::unexpected(backend_error("sweep_ack_timeouts", rows.error()));
  if (rows->empty()) return std::uint64_t{0};
  const std::int64_t count = DADUR_TRY(get<std::int64_t>(rows->row(0), 0));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

Result<std::uint64_t> PostgresOutboundQueue::sweep_ttl_expired() const {
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 1> params{Param::timestamptz(clock_())};
  auto changed = client->execute(
      "UPDATE zuzadezuz.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
      "abandoned_reason = 'ttl_expired', claimed_until = NULL, claimed_by = NULL "
      "WHERE status NOT IN ('delivered', 'abandoned') AND ($1 - enqueued_at) > (ttl_seconds || ' seconds')::interval",
      params);
  if (!changed) return std::unexpected(backend_error("sweep_ttl_expired", changed.error()));
  return *changed;
}

Result<std::optional<OutboundRow>> PostgresOutboundQueue::outbound_status(std::string_view queue_id) const {
  if (!uuid_form(queue_id)) return std::nullopt;
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 1> params{text(queue_id)};
  auto rows = client->query(fmt::format("{} WHERE queue_id = $1::uuid", SELECT_ROW), params);
  if (!rows) return std::unexpected(backend_error("outbound_status", rows.error()));
  return decode_optional(*rows);
}

Result<std::vector<OutboundRow>> PostgresOutboundQueue::list_outbound(const ob::OutboundFilter& filter,
                                                                      std::int64_t limit) const {
  std::string sql = fmt::format("{} WHERE 1=1", SELECT_ROW);
  std::vector<Param> params;
  auto add = [&](std::string_view column_test, Param value) {
    params.push_back(std::move(value));
    sql += fmt::format("{}{}", column_test, params.size());
  };
  if (filter.status) add(" AND status = $", text(ob::types::to_string(*filter.status)));
  if (filter.destination_key_id) add(" AND destination_key_id = $", text(*filter.destination_key_id));
  if (filter.sender_key_id) add(" AND sender_key_id = $", text(*filter.sender_key_id));
  if (filter.message_type) add(" AND message_type = $", text(*filter.message_type));
  if (filter.enqueued_after) add(" AND enqueued_at >= $", Param::timestamptz(*filter.enqueued_after));
  params.push_back(Param::int8(limit));
  sql += fmt::format(" ORDER BY enqueued_at ASC LIMIT ${}", params.size());

  auto client = DADUR_TRY(checkout(*backend_));
  auto rows = client->query(sql, params);
  if (!rows) return std::unexpected(backend_error("list_outbound", rows.error()));
  return decode_all(*rows);
}

Result<void> PostgresOutboundQueue::cancel_outbound(std::string_view queue_id) const {
  if (!uuid_form(queue_id)) return {};
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 2> params{Param::timestamptz(clock_()), text(queue_id)};
  auto changed = client->execute(
      "UPDATE zuzadezuz.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
      "abandoned_reason = 'operator_cancel', claimed_until = NULL, claimed_by = NULL "
      "WHERE queue_id = $2::uuid AND status NOT IN ('delivered', 'abandoned')",
      params);
  if (!changed) return std::unexpected(backend_error("cancel_outbound", changed.error()));
  return {};
}

Result<void> PostgresOutboundQueue::replay_abandoned(std::string_view queue_id) const {
  if (!uuid_form(queue_id)) return std::unexpected(not_in(queue_id, "abandoned"));
  auto client = DADUR_TRY(checkout(*backend_));
  const std::array<Param, 2> params{Param::timestamptz(clock_()), text(queue_id)};
  auto changed = client->execute(
      "UPDATE zuzadezuz.edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = $1, "
      "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
      "WHERE queue_id = $2::uuid AND status = 'abandoned'",
      params);
  if (!changed) return std::unexpected(backend_error("replay_abandoned", changed.error()));
  if (*changed == 0) return std::unexpected(not_in(queue_id, "abandoned"));
  return {};
}

}  // namespace dadur_persist::store::postgres
