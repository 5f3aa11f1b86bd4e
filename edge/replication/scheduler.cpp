#include "edge/replication/scheduler.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/async/oneshot.hpp"
#include "base/src/async/select.hpp"
#include "base/src/log.hpp"

namespace dadur_edge::replication::scheduler {

namespace {

constexpr std::string_view kTarget = "dadur_edge::replication::scheduler";

using boost::asio::awaitable;
using dadur_base::async::branches;
using dadur_base::async::wait_any;
using Clock = std::chrono::steady_clock;
using StopSender = dadur_base::async::watch::Sender<bool>;
using StopReceiver = dadur_base::async::watch::Receiver<bool>;

awaitable<void> sleep_until(Clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Whether the stop signal asks to end: its value is true or its sender is gone.
bool stop_requested(const StopReceiver& stop) { return stop.borrow() || !stop.sender_alive(); }

struct TaskHandle {
  std::shared_ptr<dadur_base::async::oneshot::Receiver<bool>> done;
};

TaskHandle start_task(const boost::asio::any_io_executor& ex, awaitable<void> body) {
  auto [tx, rx] = dadur_base::async::oneshot::channel<bool>();
  auto sender = std::make_shared<dadur_base::async::oneshot::Sender<bool>>(std::move(tx));
  boost::asio::co_spawn(ex, std::move(body), [sender](std::exception_ptr) { sender->send(true); });
  return TaskHandle{std::make_shared<dadur_base::async::oneshot::Receiver<bool>>(std::move(rx))};
}

using TaskKey = std::pair<std::string, EnvelopeKind>;
using TaskTable = std::map<TaskKey, std::shared_ptr<StopSender>>;

awaitable<void> report(const std::string& peer, const std::shared_ptr<EventChannel>& events, RoundEvent event) {
  if (events) {
    std::pair<std::string, RoundEvent> item{peer, std::move(event)};
    (void)co_await events->send(std::move(item));
  }
}

awaitable<void> run_one_coordinator_forever(Clock::duration interval, Clock::duration round_timeout,
                                            std::shared_ptr<ReplicationCoordinator> coordinator, StopReceiver stop,
                                            std::shared_ptr<EventChannel> events) {
  const auto start = Clock::now();
  auto next_tick = start;
  const std::string peer = coordinator->peer();
  const std::string kind(display_name(coordinator->kind()));
  for (;;) {
    if (stop_requested(stop)) co_return;
    const std::size_t which = co_await wait_any(branches([&]() -> awaitable<void> { (void)co_await stop.changed(); },
                                                         [&]() -> awaitable<void> { co_await sleep_until(next_tick); }));
    if (which == 0 || stop_requested(stop)) {
      if (stop_requested(stop)) co_return;
      continue;
    }
    auto span = dadur_base::log::Span::create(dadur_base::log::Level::Info, kTarget, "anti_entropy_round",
                                              {{"peer", peer}, {"kind", kind}});
    RoundEvent event = co_await run_one_round(*coordinator, round_timeout);
    if (std::holds_alternative<RoundEvent::Refused>(event.value)) {
      dadur_base::log::write_in(span.get(), dadur_base::log::Level::Warn, kTarget, "round refused; resetting session",
                                {{"peer", peer}, {"kind", kind}});
    } else if (std::holds_alternative<RoundEvent::TimedOut>(event.value)) {
      dadur_base::log::write_in(span.get(), dadur_base::log::Level::Warn, kTarget,
                                "round timed out waiting for peer reply", {{"peer", peer}, {"kind", kind}});
    } else if (const auto* failed = std::get_if<RoundEvent::Failed>(&event.value)) {
      if (failed->text == "inbound channel closed") {
        dadur_base::log::write_in(span.get(), dadur_base::log::Level::Warn, kTarget,
                                  "inbound channel closed; cannot complete round", {{"peer", peer}, {"kind", kind}});
      } else {
        dadur_base::log::write_in(span.get(), dadur_base::log::Level::Warn, kTarget, "coordinator error during round",
                                  {{"peer", peer}, {"kind", kind}, {"error", failed->text}});
      }
    }
    co_await report(peer, events, std::move(event));
    // The next multiple of the interval from the start that lies ahead; missed ticks are skipped.
    next_tick += interval;
    const auto now = Clock::now();
    if (next_tick <= now && interval.count() > 0) {
      const auto elapsed = now - start;
      next_tick = start + (elapsed / interval + 1) * interval;
    }
  }
}

void spawn_coord(const boost::asio::any_io_executor& ex, TaskTable& table, std::vector<TaskHandle>& handles,
                 std::shared_ptr<ReplicationCoordinator> coordinator, Clock::duration interval,
                 Clock::duration round_timeout, const std::shared_ptr<EventChannel>& events) {
  auto [tx, rx] = dadur_base::async::watch::channel(false);
  // A signal stored before for the pair is dropped here, which ends the older task.
  table[TaskKey{coordinator->peer(), coordinator->kind()}] = std::make_shared<StopSender>(std::move(tx));
  handles.push_back(
      start_task(ex, run_one_coordinator_forever(interval, round_timeout, std::move(coordinator), std::move(rx), events)));
}

}  // namespace

awaitable<std::optional<SchedulerCommand>> SchedulerHandle::add_initiator(
    std::shared_ptr<ReplicationCoordinator> coordinator) {
  SchedulerCommand command{SchedulerCommand::AddInitiator{std::move(coordinator)}};
  co_return co_await channel_->send(std::move(command));
}

awaitable<std::optional<SchedulerCommand>> SchedulerHandle::remove_initiator(std::string peer, EnvelopeKind kind) {
  SchedulerCommand command{SchedulerCommand::RemoveInitiator{std::move(peer), kind}};
  co_return co_await channel_->send(std::move(command));
}

SchedulerHandle ReplicationScheduler::install_control_channel() {
  if (commands_) commands_->close();
  commands_ = std::make_shared<CommandChannel>(COMMAND_CAPACITY);
  return SchedulerHandle(commands_);
}

awaitable<RoundEvent> run_one_round(ReplicationCoordinator& coordinator, Clock::duration round_timeout) {
  DriveStep step = co_await coordinator.drive_round_step(std::nullopt);
  while (auto* send = std::get_if<DriveStep::Send>(&step.value)) {
    for (const auto& message : send->messages) {
      auto sent = co_await coordinator.send_message(message);
      if (!sent) co_return RoundEvent{RoundEvent::Failed{sent.error().to_string()}};
    }
    const auto deadline = Clock::now() + round_timeout;
    std::optional<ReplicationMessage> reply;
    bool replied = false;
    const std::size_t which = co_await wait_any(branches(
        [&]() -> awaitable<void> {
          reply = co_await coordinator.recv_inbound();
          replied = true;
        },
        [&]() -> awaitable<void> { co_await sleep_until(deadline); }));
    if (which == 1 && !replied) co_return RoundEvent{RoundEvent::TimedOut{}};
    if (!reply) co_return RoundEvent{RoundEvent::Failed{"inbound channel closed"}};
    step = co_await coordinator.drive_round_step(std::move(reply));
  }
  if (auto* applied = std::get_if<session::Applied>(&step.value)) co_return RoundEvent{*applied};
  co_return RoundEvent{RoundEvent::Refused{}};
}

awaitable<void> ReplicationScheduler::run_until_cancelled(ReplicationScheduler& scheduler, StopReceiver& stop) {
  const std::shared_ptr<EventChannel> none;
  co_await run_with_events(scheduler, stop, none);
}

awaitable<void> ReplicationScheduler::run_with_events(ReplicationScheduler& scheduler, StopReceiver& stop,
                                                      const std::shared_ptr<EventChannel>& events) {
  const auto ex = co_await boost::asio::this_coro::executor;
  TaskTable table;
  std::vector<TaskHandle> handles;
  handles.reserve(scheduler.initiators_.size());
  for (auto& coordinator : scheduler.initiators_) {
    spawn_coord(ex, table, handles, std::move(coordinator), scheduler.interval_, scheduler.round_timeout_, events);
  }
  scheduler.initiators_.clear();
  std::shared_ptr<CommandChannel> commands = std::move(scheduler.commands_);
  bool commands_open = commands != nullptr;

  for (;;) {
    if (stop_requested(stop)) break;
    std::optional<SchedulerCommand> command;
    bool command_taken = false;
    if (commands_open) {
      const std::size_t which = co_await wait_any(branches(
          [&]() -> awaitable<void> { (void)co_await stop.changed(); },
          [&]() -> awaitable<void> {
            command = co_await commands->receive();
            command_taken = true;
          }));
      (void)which;
    } else {
      (void)co_await stop.changed();
    }
    if (stop_requested(stop)) break;
    if (!command_taken) continue;
    if (!command) {
      commands_open = false;
      continue;
    }
    if (auto* add = std::get_if<SchedulerCommand::AddInitiator>(&command->value)) {
      TaskKey key{add->coordinator->peer(), add->coordinator->kind()};
      if (table.contains(key)) {
        dadur_base::log::debug(kTarget, "scheduler: AddInitiator ignored (already active)",
                               {{"peer", key.first}, {"kind", std::string(display_name(key.second))}});
        continue;
      }
      spawn_coord(ex, table, handles, std::move(add->coordinator), scheduler.interval_, scheduler.round_timeout_,
                  events);
    } else {
      auto& remove = std::get<SchedulerCommand::RemoveInitiator>(command->value);
      auto it = table.find(TaskKey{remove.peer, remove.kind});
      if (it != table.end()) {
        it->second->send(true);
        table.erase(it);
      }
    }
  }

  for (auto& [key, signal] : table) signal->send(true);
  table.clear();
  for (auto& handle : handles) (void)co_await handle.done->receive();
  if (commands) commands->close();
}

}  // namespace dadur_edge::replication::scheduler
