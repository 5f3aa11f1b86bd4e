// The durable outbound queue on the PostgreSQL back end (table zuzadezuz.edge_outbound_queue).
//
// Each operation checks out one pooled connection, once and without retry ("pool: {}" when none
// is had). Queue identifiers are UUIDs that travel as text: statements return "queue_id::text"
// and take an identifier as a text parameter cast to uuid inside the statement. A text in no
// UUID form names no row, as on SQLite, and is answered before any statement. Claims lock the rows they pick and skip rows that other
// transactions hold ("FOR UPDATE SKIP LOCKED"); a failure report locks its row ("FOR UPDATE").
#pragma once

#include <memory>

#include "persist/outbound/queue.hpp"
#include "persist/store/postgres/client.hpp"

namespace dadur_persist::store::postgres {

class PostgresBackend;

// Reads one row of the 28 queue columns (by name; `queue_id` read as text). Failures are Backend
// errors: "unknown status in edge_outbound_queue: {}", "unknown abandoned_reason: {}",
// "body_sha256 wrong length: {} (expected 32)", or the column reader's "decode column {}: {}".
outbound::Result<outbound::OutboundRow> pg_row_to_outbound_row(const Row& row);

class PostgresOutboundQueue final : public outbound::OutboundQueue {
 public:
  explicit PostgresOutboundQueue(std::shared_ptr<const PostgresBackend> backend,
                                 outbound::Clock clock = outbound::system_clock());

  outbound::Result<std::string> enqueue_outbound(std::string_view sender_key_id, std::string_view destination_key_id,
                                                 std::string_view message_type, std::string_view edge_schema_version,
                                                 dadur_base::ByteView envelope_bytes,
                                                 const outbound::types::Sha256& body_sha256,
                                                 std::int32_t body_size_bytes, bool requires_ack,
                                                 std::optional<std::int64_t> ack_timeout_seconds,
                                                 std::int32_t max_attempts, std::int64_t ttl_seconds,
                                                 outbound::types::Instant initial_next_attempt_after) const override;
  outbound::Result<std::vector<outbound::OutboundRow>> claim_pending_outbound(std::int64_t batch_size,
                                                                              std::int64_t claim_duration_seconds,
                                                                              std::string_view claimed_by) const override;
  outbound::Result<void> mark_transport_delivered(std::string_view queue_id, std::string_view transport) const override;
  outbound::Result<outbound::TransportFailureOutcome> mark_transport_failed(
      std::string_view queue_id, std::string_view error_class, std::string_view error_detail,
      std::string_view transport, outbound::types::Instant next_attempt_after) const override;
  outbound::Result<void> mark_replay_resolved(std::string_view queue_id) const override;
  outbound::Result<std::optional<outbound::OutboundRow>> match_ack_to_outbound(
      const outbound::types::Sha256& in_reply_to_sha256,
      std::optional<std::string_view> destination_key_id = std::nullopt) const override;
  outbound::Result<void> mark_ack_received(std::string_view queue_id,
                                           dadur_base::ByteView ack_envelope_bytes) const override;
  outbound::Result<std::uint64_t> sweep_ack_timeouts() const override;
  outbound::Result<std::uint64_t> sweep_ttl_expired() const override;
  outbound::Result<std::uint64_t> sweep_expired_claims() const override;
  outbound::Result<std::optional<outbound::OutboundRow>> outbound_status(std::string_view queue_id) const override;
  outbound::Result<std::vector<outbound::OutboundRow>> list_outbound(const outbound::OutboundFilter& filter,
                                                                     std::int64_t limit) const override;
  outbound::Result<void> cancel_outbound(std::string_view queue_id) const override;
  outbound::Result<void> replay_abandoned(std::string_view queue_id) const override;

 private:
  std::shared_ptr<const PostgresBackend> backend_;
  outbound::Clock clock_;
};

}  // namespace dadur_persist::store::postgres
