// The durable outbound queue on the SQLite back end (table edge_outbound_queue).
//
// Every time the queue writes or compares is text in one form: seconds, a fraction of 0, 3, 6 or
// 9 digits (the fewest that hold the nanoseconds exactly) and "+00:00". In that form text order
// is time order, so the statements compare times as text. Stored times are read back with
// parse_rfc3339; a text that reads as no date-time fails the operation that reads it.
//
// Operations take the back end's connection mutex for their statements only. Those that write
// inside a transaction (the claim, the failure report, the two sweeps) begin it with
// "BEGIN IMMEDIATE", so another process on the same file waits on the busy timeout at the start
// instead of failing later on a read snapshot that went stale.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "persist/outbound/queue.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::store::sqlite {

class SqliteBackend;

// The stored text of a queue time.
std::string outbound_time_text(const dadur_base::rfc3339::Instant& instant);

// Reads one row of the 28 queue columns (by name). A failure carries the column's position, its
// storage class and the reason ("unknown status: {}", "unknown abandoned_reason: {}",
// "body_sha256 wrong length: {}", ...).
std::expected<outbound::OutboundRow, SqliteError> sqlite_row_to_outbound_row(const Statement& row);

// "{nanos:x}-{pid:x}": the identifier of a row enqueued `nanos` after the epoch by process `pid`.
std::string make_queue_id(std::int64_t nanos, std::uint32_t pid);

// The nanosecond count behind the next identifier of this process: the clock reading, or one
// more than the last value handed out when the clock has not moved past it.
std::int64_t next_queue_id_nanos(const dadur_base::rfc3339::Instant& now);

class SqliteOutboundQueue final : public outbound::OutboundQueue {
 public:
  explicit SqliteOutboundQueue(std::shared_ptr<const SqliteBackend> backend,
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
  std::shared_ptr<const SqliteBackend> backend_;
  outbound::Clock clock_;
};

}  // namespace dadur_persist::store::sqlite
