// The durable outbound queue's persistence interface, implemented over both SQL back ends
// (persist/store/sqlite/outbound_queue.hpp, persist/store/postgres/outbound_queue.hpp).
//
// Every operation blocks on the database: run it on a blocking pool (store::run_blocking), never
// on a runtime thread. Each reads the queue's clock once and uses that instant for all its
// comparisons and writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "persist/outbound/error.hpp"
#include "persist/outbound/types.hpp"

namespace dadur_persist::outbound {

// The clock the operations read (UTC). Tests replace it to reach exact boundaries.
using Clock = std::function<types::Instant()>;
Clock system_clock();

class OutboundQueue {
 public:
  virtual ~OutboundQueue() = default;

  // A new 'pending' row; returns its queue identifier.
  virtual Result<std::string> enqueue_outbound(std::string_view sender_key_id, std::string_view destination_key_id,
                                               std::string_view message_type, std::string_view edge_schema_version,
                                               dadur_base::ByteView envelope_bytes, const types::Sha256& body_sha256,
                                               std::int32_t body_size_bytes, bool requires_ack,
                                               std::optional<std::int64_t> ack_timeout_seconds,
                                               std::int32_t max_attempts, std::int64_t ttl_seconds,
                                               types::Instant initial_next_attempt_after) const = 0;
  // Moves up to `batch_size` due 'pending' rows to 'sending' under a claim of
  // `claim_duration_seconds`; returns them as they read afterwards.
  virtual Result<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch_size,
                                                                  std::int64_t claim_duration_seconds,
                                                                  std::string_view claimed_by) const = 0;
  virtual Result<void> mark_transport_delivered(std::string_view queue_id, std::string_view transport) const = 0;
  virtual Result<TransportFailureOutcome> mark_transport_failed(std::string_view queue_id,
                                                                std::string_view error_class,
                                                                std::string_view error_detail,
                                                                std::string_view transport,
                                                                types::Instant next_attempt_after) const = 0;
  virtual Result<void> mark_replay_resolved(std::string_view queue_id) const = 0;
  // The 'awaiting_ack' row whose body hash is `in_reply_to_sha256`; with `destination_key_id`,
  // only that destination's row.
  virtual Result<std::optional<OutboundRow>> match_ack_to_outbound(
      const types::Sha256& in_reply_to_sha256,
      std::optional<std::string_view> destination_key_id = std::nullopt) const = 0;
  virtual Result<void> mark_ack_received(std::string_view queue_id, dadur_base::ByteView ack_envelope_bytes) const = 0;
  virtual Result<std::uint64_t> sweep_ack_timeouts() const = 0;
  virtual Result<std::uint64_t> sweep_ttl_expired() const = 0;
  virtual Result<std::uint64_t> sweep_expired_claims() const = 0;
  virtual Result<std::optional<OutboundRow>> outbound_status(std::string_view queue_id) const = 0;
  virtual Result<std::vector<OutboundRow>> list_outbound(const OutboundFilter& filter, std::int64_t limit) const = 0;
  virtual Result<void> cancel_outbound(std::string_view queue_id) const = 0;
  virtual Result<void> replay_abandoned(std::string_view queue_id) const = 0;
};

}  // namespace dadur_persist::outbound
