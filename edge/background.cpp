#include "edge/background.hpp"

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "edge/outbound/retry.hpp"

namespace dadur_edge {

namespace {

constexpr std::string_view kOutbound = "dadur_edge::outbound";
constexpr std::string_view kEdge = "dadur_edge::edge";

using boost::asio::awaitable;
using dadur_base::async::branches;
using dadur_base::async::wait_any;
using Shutdown = dadur_base::async::watch::Receiver<bool>;

awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string debug_text(std::string_view text) { return fmt::format("\"{}\"", text); }

// A periodic tick: the first at once, then one per period. With catch-up, missed ticks fire one
// after another; without, the next tick is the next whole period from the start.
struct Ticker {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds period;
  bool catch_up;
  std::chrono::steady_clock::time_point next;

  Ticker(std::chrono::nanoseconds p, bool catch_up_missed)
      : start(std::chrono::steady_clock::now()), period(p), catch_up(catch_up_missed), next(start) {}

  void advance() {
    if (catch_up) {
      next += period;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) {
      const auto periods = (now - start) / period + 1;
      next = start + periods * period;
    }
  }
};

}  // namespace

awaitable<void> dispatch_one(const std::shared_ptr<outbound::OutboundHandle>& handle,
                             const std::vector<std::shared_ptr<Transport>>& transports,
                             const std::shared_ptr<reachability::ReachabilityTracker>& tracker,
                             const outbound::OutboundRow& row, const DispatcherSettings& settings) {
  const auto& transport = transports.front();
  const std::string transport_id = transport->id();
  const std::int32_t attempt = row.attempt_count + 1;
  auto record = [&](reachability::AttemptOutcome outcome) {
    if (tracker) tracker->record_attempt(row.destination_key_id, transport_id, std::move(outcome));
  };
  auto result = co_await transport->send(row.destination_key_id, row.envelope_bytes);

  std::optional<std::string> fail_class;
  std::string fail_detail;
  if (result && !result->is_rejected()) {
    record(reachability::AttemptOutcome::delivered());
    auto marked = co_await handle->mark_transport_delivered(row.queue_id, transport_id);
    if (!marked) {
      dadur_base::log::error(kOutbound,
                             result->is_queued() ? "dispatcher: mark_transport_delivered failed (store-and-forward queued)"
                                                 : "dispatcher: mark_transport_delivered failed",
                             {{"queue_id", debug_text(row.queue_id)}, {"error", marked.error().to_string()}});
    }
    co_return;
  }
  if (result && result->reason == "replay_detected") {
    record(reachability::AttemptOutcome::delivered());
    auto marked = co_await handle->mark_replay_resolved(row.queue_id);
    if (!marked) {
      dadur_base::log::error(kOutbound, "dispatcher: mark_replay_resolved failed",
                             {{"queue_id", debug_text(row.queue_id)}, {"error", marked.error().to_string()}});
    }
    co_return;
  }
  if (result) {
    fail_class = result->reason;
    fail_detail = result->detail;
  } else {
    fail_class = std::string(result.error().error_class());
    fail_detail = result.error().to_string();
  }
  record(reachability::AttemptOutcome::failed(*fail_class));
  const auto next = outbound::compute_next_attempt(attempt, settings.retry_base_delay, settings.retry_max_delay);
  auto marked = co_await handle->mark_transport_failed(row.queue_id, *fail_class, fail_detail, transport_id, next);
  if (!marked) {
    dadur_base::log::error(kOutbound, "dispatcher: mark_transport_failed failed",
                           {{"queue_id", debug_text(row.queue_id)}, {"error", marked.error().to_string()}});
  }
}

awaitable<void> run_dispatcher(std::shared_ptr<outbound::OutboundHandle> handle,
                               std::vector<std::shared_ptr<Transport>> transports, DispatcherSettings settings,
                               Shutdown shutdown, std::shared_ptr<reachability::ReachabilityTracker> tracker) {
  if (transports.empty()) {
    dadur_base::log::warn(kOutbound, "dispatcher: no transports configured; outbound loop idle");
    co_return;
  }
  for (;;) {
    // A released sender can store nothing more: it counts as the shutdown.
    if (shutdown.borrow() || !shutdown.sender_alive()) {
      dadur_base::log::info(kOutbound, "dispatcher: shutdown signal received");
      co_return;
    }
    auto claimed = co_await handle->claim_pending_outbound(static_cast<std::int64_t>(settings.batch_size),
                                                           static_cast<std::int64_t>(settings.claim_duration_seconds),
                                                           settings.claim_owner);
    if (claimed && !claimed->empty()) {
      for (const auto& row : *claimed) co_await dispatch_one(handle, transports, tracker, row, settings);
      continue;
    }
    if (!claimed) {
      dadur_base::log::error(kOutbound, "dispatcher: claim_pending_outbound failed",
                             {{"error", claimed.error().to_string()}});
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.poll_interval);
    co_await wait_any(branches([&]() -> awaitable<void> { co_await sleep_until(until); },
                               [&]() -> awaitable<void> { co_await shutdown.changed(); }));
  }
}

awaitable<void> run_sweeps(std::shared_ptr<outbound::OutboundHandle> handle, Shutdown shutdown) {
  using std::chrono::seconds;
  Ticker acks(seconds(30), true);
  Ticker ttl(seconds(60), true);
  Ticker claims(seconds(30), true);
  for (;;) {
    const std::size_t which = co_await wait_any(
        branches([&]() -> awaitable<void> { co_await shutdown.changed(); },
                 [&]() -> awaitable<void> { co_await sleep_until(acks.next); },
                 [&]() -> awaitable<void> { co_await sleep_until(ttl.next); },
                 [&]() -> awaitable<void> { co_await sleep_until(claims.next); }));
    if (which == 0) co_return;
    if (which == 1) {
      acks.advance();
      auto r = co_await handle->sweep_ack_timeouts();
      if (!r) dadur_base::log::warn(kOutbound, "sweep_ack_timeouts failed", {{"error", r.error().to_string()}});
    } else if (which == 2) {
      ttl.advance();
      auto r = co_await handle->sweep_ttl_expired();
      if (!r) dadur_base::log::warn(kOutbound, "sweep_ttl_expired failed", {{"error", r.error().to_string()}});
    } else {
      claims.advance();
      auto r = co_await handle->sweep_expired_claims();
      if (!r) dadur_base::log::warn(kOutbound, "sweep_expired_claims failed", {{"error", r.error().to_string()}});
    }
  }
}

awaitable<void> run_blackhole_pruner(std::shared_ptr<BlackholeRules> rules, Shutdown shutdown,
                                     std::uint64_t interval_seconds) {
  if (interval_seconds == 0) co_return;
  Ticker ticker(std::chrono::seconds(static_cast<std::int64_t>(interval_seconds)), false);
  for (;;) {
    const std::size_t which = co_await wait_any(
        branches([&]() -> awaitable<void> { co_await shutdown.changed(); },
                 [&]() -> awaitable<void> { co_await sleep_until(ticker.next); }));
    if (which == 0) {
      dadur_base::log::info(kEdge, "blackhole pruner: shutdown");
      co_return;
    }
    ticker.advance();
    auto pruned = co_await rules->blackhole_prune_expired(dadur_base::rfc3339::Instant::now());
    if (!pruned) {
      dadur_base::log::warn(kEdge, "blackhole pruner: prune failed", {{"error", pruned.error()}});
    } else if (*pruned > 0) {
      dadur_base::log::info(kEdge, "blackhole pruner: dropped expired rules", {{"pruned", *pruned}});
    }
  }
}

}  // namespace dadur_edge
