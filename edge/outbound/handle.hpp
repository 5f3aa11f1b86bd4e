// The edge's view of the durable outbound queue: twelve asynchronous operations, each resolving to
// the same result and error as the persistence operation of the same name
// (persist/outbound/queue.hpp). The operator's cancel and replay are not part of it.
//
// The edge holds the queue as std::shared_ptr<OutboundHandle>. Every argument is owned by the
// coroutine, so a call may be spawned and its arguments dropped by the caller. The handle's
// coroutines may resume on another thread than they started on.
//
// This header pulls in <boost/asio/awaitable.hpp> only (not <boost/asio.hpp>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/bytes.hpp"
#include "persist/outbound/error.hpp"
#include "persist/outbound/types.hpp"

namespace dadur_edge::outbound {

using dadur_persist::outbound::AbandonedReason;
using dadur_persist::outbound::Error;
using dadur_persist::outbound::OutboundFilter;
using dadur_persist::outbound::OutboundRow;
using dadur_persist::outbound::OutboundStatus;
using dadur_persist::outbound::Result;
using dadur_persist::outbound::TransportFailureOutcome;
using dadur_persist::outbound::types::Instant;
using dadur_persist::outbound::types::Sha256;

template <typename T>
using QueueFuture = boost::asio::awaitable<Result<T>>;

class OutboundHandle {
 public:
  virtual ~OutboundHandle() = default;

  // 1. A new 'pending' row; resolves to its queue identifier.
  virtual QueueFuture<std::string> enqueue_outbound(std::string sender_key_id, std::string destination_key_id,
                                                    std::string message_type, std::string edge_schema_version,
                                                    dadur_base::Bytes envelope_bytes, Sha256 body_sha256,
                                                    std::int32_t body_size_bytes, bool requires_ack,
                                                    std::optional<std::int64_t> ack_timeout_seconds,
                                                    std::int32_t max_attempts, std::int64_t ttl_seconds,
                                                    Instant initial_next_attempt_after) = 0;
  // 2. Claims up to `batch_size` due rows for `claim_duration_seconds`.
  virtual QueueFuture<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch_size,
                                                                       std::int64_t claim_duration_seconds,
                                                                       std::string claimed_by) = 0;
  // 3. 'sending' -> 'awaiting_ack' (requires_ack) or 'delivered'.
  virtual QueueFuture<void> mark_transport_delivered(std::string queue_id, std::string transport) = 0;
  // 4. 'sending' -> 'pending' at `next_attempt_after`, or 'abandoned'.
  virtual QueueFuture<TransportFailureOutcome> mark_transport_failed(std::string queue_id, std::string error_class,
                                                                     std::string error_detail, std::string transport,
                                                                     Instant next_attempt_after) = 0;
  // 5. The peer already holds the envelope: any state short of final -> 'delivered'.
  virtual QueueFuture<void> mark_replay_resolved(std::string queue_id) = 0;
  // 6. The 'awaiting_ack' row acknowledged by `in_reply_to_sha256`; with `destination_key_id`
  //    only that destination's row matches (pass the acknowledging signer's key id).
  virtual QueueFuture<std::optional<OutboundRow>> match_ack_to_outbound(
      Sha256 in_reply_to_sha256, std::optional<std::string> destination_key_id = std::nullopt) = 0;
  // 7. 'awaiting_ack' -> 'delivered', keeping the acknowledging envelope.
  virtual QueueFuture<void> mark_ack_received(std::string queue_id, dadur_base::Bytes ack_envelope_bytes) = 0;
  // 8-10. The sweeps; each resolves to the number of rows it changed.
  virtual QueueFuture<std::uint64_t> sweep_ack_timeouts() = 0;
  virtual QueueFuture<std::uint64_t> sweep_ttl_expired() = 0;
  virtual QueueFuture<std::uint64_t> sweep_expired_claims() = 0;
  // 11. One row by its identifier, or none.
  virtual QueueFuture<std::optional<OutboundRow>> outbound_status(std::string queue_id) = 0;
  // 12. Rows matching `filter`, oldest enqueued first, at most `limit` (a negative limit: none in
  //     SQLite, a back-end error in PostgreSQL).
  virtual QueueFuture<std::vector<OutboundRow>> list_outbound(OutboundFilter filter, std::int64_t limit) = 0;
};

}  // namespace dadur_edge::outbound
