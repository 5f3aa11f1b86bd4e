#include "edge/outbound/adapter.hpp"

#include <utility>

#include "persist/store/async.hpp"

namespace dadur_edge::outbound {

namespace {

using dadur_persist::outbound::OutboundQueue;
using dadur_persist::store::BlockingPool;

// Runs `work(queue)` on the blocking pool. Everything the call needs lives in this coroutine's
// frame, so the caller may drop its arguments (and the handle) once it has the awaitable.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&, const OutboundQueue&>> on_pool(
    std::shared_ptr<const OutboundQueue> queue, BlockingPool& pool, F work) {
  co_return co_await dadur_persist::store::run_blocking(pool, [&] { return work(*queue); });
}

class QueueHandle final : public OutboundHandle {
 public:
  QueueHandle(std::shared_ptr<const OutboundQueue> queue, BlockingPool& pool) : queue_(std::move(queue)), pool_(pool) {}

  QueueFuture<std::string> enqueue_outbound(std::string sender_key_id, std::string destination_key_id,
                                            std::string message_type, std::string edge_schema_version,
                                            dadur_base::Bytes envelope_bytes, Sha256 body_sha256,
                                            std::int32_t body_size_bytes, bool requires_ack,
                                            std::optional<std::int64_t> ack_timeout_seconds, std::int32_t max_attempts,
                                            std::int64_t ttl_seconds, Instant initial_next_attempt_after) override {
    return on_pool(queue_, pool_,
                   [sender_key_id = std::move(sender_key_id), destination_key_id = std::move(destination_key_id),
                    message_type = std::move(message_type), edge_schema_version = std::move(edge_schema_version),
                    envelope_bytes = std::move(envelope_bytes), body_sha256, body_size_bytes, requires_ack,
                    ack_timeout_seconds, max_attempts, ttl_seconds,
                    initial_next_attempt_after](const OutboundQueue& q) {
                     return q.enqueue_outbound(sender_key_id, destination_key_id, message_type, edge_schema_version,
                                               envelope_bytes, body_sha256, body_size_bytes, requires_ack,
                                               ack_timeout_seconds, max_attempts, ttl_seconds,
                                               initial_next_attempt_after);
                   });
  }

  QueueFuture<std::vector<OutboundRow>> claim_pending_outbound(std::int64_t batch_size,
                                                               std::int64_t claim_duration_seconds,
                                                               std::string claimed_by) override {
    return on_pool(queue_, pool_,
                   [batch_size, claim_duration_seconds, claimed_by = std::move(claimed_by)](const OutboundQueue& q) {
                     return q.claim_pending_outbound(batch_size, claim_duration_seconds, claimed_by);
                   });
  }

  QueueFuture<void> mark_transport_delivered(std::string queue_id, std::string transport) override {
    return on_pool(queue_, pool_,
                   [queue_id = std::move(queue_id), transport = std::move(transport)](const OutboundQueue& q) {
                     return q.mark_transport_delivered(queue_id, transport);
                   });
  }

  QueueFuture<TransportFailureOutcome> mark_transport_failed(std::string queue_id, std::string error_class,
                                                             std::string error_detail, std::string transport,
                                                             Instant next_attempt_after) override {
    return on_pool(queue_, pool_,
                   [queue_id = std::move(queue_id), error_class = std::move(error_class),
                    error_detail = std::move(error_detail), transport = std::move(transport),
                    next_attempt_after](const OutboundQueue& q) {
                     return q.mark_transport_failed(queue_id, error_class, error_detail, transport,
                                                    next_attempt_after);
                   });
  }

  QueueFuture<void> mark_replay_resolved(std::string queue_id) override {
    return on_pool(queue_, pool_, [queue_id = std::move(queue_id)](const OutboundQueue& q) {
      return q.mark_replay_resolved(queue_id);
    });
  }

  QueueFuture<std::optional<OutboundRow>> match_ack_to_outbound(
      Sha256 in_reply_to_sha256, std::optional<std::string> destination_key_id) override {
    return on_pool(queue_, pool_,
                   [in_reply_to_sha256, destination_key_id = std::move(destination_key_id)](const OutboundQueue& q) {
                     std::optional<std::string_view> destination;
                     if (destination_key_id) destination = *destination_key_id;
                     return q.match_ack_to_outbound(in_reply_to_sha256, destination);
                   });
  }

  QueueFuture<void> mark_ack_received(std::string queue_id, dadur_base::Bytes ack_envelope_bytes) override {
    return on_pool(queue_, pool_,
                   [queue_id = std::move(queue_id), ack_envelope_bytes = std::move(ack_envelope_bytes)](
                       const OutboundQueue& q) { return q.mark_ack_received(queue_id, ack_envelope_bytes); });
  }

  QueueFuture<std::uint64_t> sweep_ack_timeouts() override {
    return on_pool(queue_, pool_, [](const OutboundQueue& q) { return q.sweep_ack_timeouts(); });
  }

  QueueFuture<std::uint64_t> sweep_ttl_expired() override {
    return on_pool(queue_, pool_, [](const OutboundQueue& q) { return q.sweep_ttl_expired(); });
  }

  QueueFuture<std::uint64_t> sweep_expired_claims() override {
    return on_pool(queue_, pool_, [](const OutboundQueue& q) { return q.sweep_expired_claims(); });
  }

  QueueFuture<std::optional<OutboundRow>> outbound_status(std::string queue_id) override {
    return on_pool(queue_, pool_,
                   [queue_id = std::move(queue_id)](const OutboundQueue& q) { return q.outbound_status(queue_id); });
  }

  QueueFuture<std::vector<OutboundRow>> list_outbound(OutboundFilter filter, std::int64_t limit) override {
    return on_pool(queue_, pool_, [filter = std::move(filter), limit](const OutboundQueue& q) {
      return q.list_outbound(filter, limit);
    });
  }

 private:
  std::shared_ptr<const OutboundQueue> queue_;
  BlockingPool& pool_;
};

}  // namespace

std::shared_ptr<OutboundHandle> make_outbound_handle(std::shared_ptr<const OutboundQueue> queue,
                                                     boost::asio::thread_pool& pool) {
  return std::make_shared<QueueHandle>(std::move(queue), pool);
}

}  // namespace dadur_edge::outbound
