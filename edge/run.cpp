// Edge::run: the listen tasks, the background tasks and the inbound loop.
//
// The inbound side holds bounded work: at most `max_inbound_dispatches` dispatch tasks run at
// once and the frames queued or being dispatched hold at most `inbound_byte_budget` bytes (the
// inbound channel makes a transport's push wait while the budget is spent). At shutdown the
// channel is closed to new frames, what it holds is dispatched and the dispatches in flight are
// awaited, up to `shutdown_deadline`; what is left then is dropped with one warning.
#include <atomic>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/async/notify.hpp"
#include "base/src/async/oneshot.hpp"
#include "base/src/async/select.hpp"
#include "edge/background.hpp"
#include "edge/dispatch.hpp"
#include "edge/edge.hpp"
#include "edge/replication/registry.hpp"
#include "edge/inbound_channel.hpp"

namespace dadur_edge {

namespace {

constexpr std::string_view kTarget = "dadur_edge::edge";

using boost::asio::awaitable;
using dadur_base::async::branches;
using dadur_base::async::wait_any;

// A started task that can be awaited once.
struct Task {
  std::shared_ptr<dadur_base::async::oneshot::Receiver<bool>> done;
};

Task start_task(const boost::asio::any_io_executor& ex, awaitable<void> body) {
  auto [tx, rx] = dadur_base::async::oneshot::channel<bool>();
  auto sender = std::make_shared<dadur_base::async::oneshot::Sender<bool>>(std::move(tx));
  // A task that ends with an exception counts as finished.
  boost::asio::co_spawn(ex, std::move(body), [sender](std::exception_ptr) { sender->send(true); });
  return Task{std::make_shared<dadur_base::async::oneshot::Receiver<bool>>(std::move(rx))};
}

awaitable<void> join(Task& task) { (void)co_await task.done->receive(); }

awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The dispatches in flight.
struct DispatchGate {
  std::atomic<std::uint64_t> in_flight{0};
  dadur_base::async::Notify finished;  // one notify_one per ended dispatch
};

awaitable<void> dispatch_task(std::shared_ptr<Edge> edge, InboundDelivery delivery, std::shared_ptr<DispatchGate> gate) {
  try {
    auto span = dispatch_span(*edge, delivery.frame);
    co_await edge->inbound_dispatch()(edge, std::move(delivery.frame), span);
  } catch (...) {
    // A failing dispatch ends only itself.
  }
  delivery.lease.release();
  gate->in_flight.fetch_sub(1);
  gate->finished.notify_one();
}

void start_dispatch(const boost::asio::any_io_executor& ex, const std::shared_ptr<Edge>& edge,
                    InboundDelivery delivery, const std::shared_ptr<DispatchGate>& gate) {
  gate->in_flight.fetch_add(1);
  boost::asio::co_spawn(ex, dispatch_task(edge, std::move(delivery), gate), boost::asio::detached);
}

// Routes one frame: to the replication layer when a registry is installed, the frame names its
// peer and carries the replication magic; otherwise to a dispatch task of its own.
awaitable<void> route_frame(const boost::asio::any_io_executor& ex, const std::shared_ptr<Edge>& edge,
                            InboundDelivery delivery, const std::shared_ptr<DispatchGate>& gate) {
  auto registry = edge->replication_routing();
  if (!registry || !delivery.frame.peer) {
    start_dispatch(ex, edge, std::move(delivery), gate);
    co_return;
  }
  const std::string peer = *delivery.frame.peer;
  auto routed = co_await registry->route_inbound_bytes(peer, delivery.frame.bytes);
  if (!routed) {
    dadur_base::log::warn(kTarget, "replication route_inbound_bytes failed; dropping frame",
                          {{"peer", peer}, {"error", routed.error().to_string()}});
    co_return;
  }
  if (std::holds_alternative<replication::RouteOutcome::NotReplication>(routed->value)) {
    start_dispatch(ex, edge, std::move(delivery), gate);
    co_return;
  }
  if (const auto* none = std::get_if<replication::RouteOutcome::NoCoordinator>(&routed->value)) {
    dadur_base::log::warn(kTarget, "KRPL frame received but no coordinator registered for (peer, kind); dropping",
                          {{"peer", peer}, {"kind", std::string(replication::display_name(none->kind))}});
  }
}

awaitable<void> listen_task(std::shared_ptr<Transport> transport, InboundSender sender,
                            std::shared_ptr<std::atomic<std::size_t>> listening, std::shared_ptr<InboundChannel> channel) {
  std::optional<TransportError> failure;
  try {
    auto result = co_await transport->listen(std::move(sender));
    if (!result) failure = result.error();
  } catch (const std::exception& e) {
    failure = TransportError::io(e.what());
  }
  if (failure) {
    dadur_base::log::error(kTarget, "transport listen exited",
                           {{"transport", fmt::format("\"{}\"", transport->id())}, {"error", failure->to_string()}});
  }
  // The channel closes once every listen task has ended and what it holds is read.
  if (listening->fetch_sub(1) == 1) channel->close();
}

// Waits until fewer than `max` dispatches are in flight; false when the shutdown signal changed
// first (the signal is then consumed).
awaitable<bool> wait_for_dispatch_room(DispatchGate& gate, std::uint64_t max,
                                       dadur_base::async::watch::Receiver<bool>& shutdown) {
  while (gate.in_flight.load() >= max) {
    const std::size_t which = co_await wait_any(branches([&]() -> awaitable<void> { co_await gate.finished.notified(); },
                                                         [&]() -> awaitable<void> { co_await shutdown.changed(); }));
    if (which == 1) co_return false;
  }
  co_return true;
}

// Dispatches what the channel still holds and waits for the dispatches in flight, until
// `deadline`; gives the number of frames left unprocessed.
awaitable<std::uint64_t> drain(const boost::asio::any_io_executor& ex, const std::shared_ptr<Edge>& edge,
                               InboundChannel& channel, const std::shared_ptr<DispatchGate>& gate,
                               std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t max = std::max<std::uint64_t>(1, edge->config().max_inbound_dispatches);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (gate->in_flight.load() < max) {
      auto next = channel.try_receive();
      if (next) {
        co_await route_frame(ex, edge, std::move(*next), gate);
        continue;
      }
      if (gate->in_flight.load() == 0) co_return 0;
    }
    const std::size_t which =
        co_await wait_any(branches([&]() -> awaitable<void> { co_await gate->finished.notified(); },
                                   [&]() -> awaitable<void> { co_await sleep_until(deadline); }));
    if (which == 1) break;
  }
  co_return channel.queued() + gate->in_flight.load();
}

}  // namespace

awaitable<std::expected<void, EdgeError>> Edge::run(std::shared_ptr<Edge> edge,
                                                    dadur_base::async::watch::Receiver<bool> shutdown) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto& cfg = edge->config();
  auto channel = std::make_shared<InboundChannel>(static_cast<std::size_t>(cfg.inbound_channel_capacity),
                                                  cfg.inbound_byte_budget);
  auto gate = std::make_shared<DispatchGate>();
  const std::uint64_t max_dispatches = std::max<std::uint64_t>(1, cfg.max_inbound_dispatches);

  std::vector<Task> tasks;
  auto listening = std::make_shared<std::atomic<std::size_t>>(edge->transports().size());
  for (const auto& transport : edge->transports()) {
    tasks.push_back(start_task(ex, listen_task(transport, channel->sender(), listening, channel)));
  }
  DispatcherSettings settings{cfg.instance_name, cfg.dispatch_poll_interval, cfg.retry_base_delay,
                              cfg.retry_max_delay, cfg.claim_batch_size, cfg.claim_duration_seconds};
  tasks.push_back(start_task(ex, run_dispatcher(edge->queue(), edge->transports(), settings, shutdown,
                                                edge->reachability())));
  tasks.push_back(start_task(ex, run_sweeps(edge->queue(), shutdown)));
  if (cfg.blackhole_prune_interval_seconds != 0 && edge->dadezaver_transport()) {
    if (auto rules = edge->dadezaver_transport()->blackhole_rules()) {
      tasks.push_back(start_task(ex, run_blackhole_pruner(rules, shutdown, cfg.blackhole_prune_interval_seconds)));
    }
  }

  // The inbound loop.
  for (;;) {
    if (!co_await wait_for_dispatch_room(*gate, max_dispatches, shutdown)) break;
    std::optional<InboundDelivery> delivery;
    bool channel_done = false;
    const std::size_t which = co_await wait_any(branches(
        [&]() -> awaitable<void> {
          delivery = co_await channel->receive();
          channel_done = !delivery.has_value();
        },
        [&]() -> awaitable<void> { co_await shutdown.changed(); }));
    // A frame taken as the shutdown won is still routed: nothing taken is lost.
    if (delivery) co_await route_frame(ex, edge, std::move(*delivery), gate);
    if (which == 1) break;
    if (channel_done) {
      // Every listen task has ended: only the shutdown signal is left to wait for.
      (void)co_await shutdown.changed();
      break;
    }
  }
  dadur_base::log::info(kTarget, "edge: shutdown signal received");

  // Stop accepting, then process what was accepted, up to the deadline.
  channel->close();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg.shutdown_deadline);
  const std::uint64_t dropped = co_await drain(ex, edge, *channel, gate, deadline);
  if (dropped > 0) {
    dadur_base::log::warn(kTarget, "edge: shutdown deadline passed; dropping unprocessed inbound frames",
                          {{"dropped", dropped}});
  }
  while (channel->try_receive()) {
  }

  for (auto& task : tasks) co_await join(task);
  co_return std::expected<void, EdgeError>{};
}

}  // namespace dadur_edge
