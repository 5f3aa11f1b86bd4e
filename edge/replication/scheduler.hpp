// Runs replication by itself: one task per initiated (peer, kind) pair opens a round through the
// pair's coordinator at every tick, sends what it returns, waits for each reply under a time limit
// and feeds it back until the round ends. Pairs can be added and removed while it runs; a stop
// signal ends every task between rounds.
//
// Timers: the first tick of a pair fires at once; ticks missed while a round runs are skipped
// (the next one is the next multiple of the interval from the task's start); a pending stop wins
// over a due tick or a queued command.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/watch.hpp"
#include "edge/replication/channel.hpp"
#include "edge/replication/coordinator.hpp"

namespace dadur_edge::replication::scheduler {

inline constexpr std::size_t COMMAND_CAPACITY = 32;

struct SchedulerCommand {
  struct AddInitiator {
    std::shared_ptr<ReplicationCoordinator> coordinator;
  };
  struct RemoveInitiator {
    std::string peer;
    EnvelopeKind kind;
  };
  std::variant<AddInitiator, RemoveInitiator> value;
};

struct RoundEvent {
  struct Refused {};
  struct TimedOut {};
  struct Failed {
    std::string text;
  };
  std::variant<session::Applied, Refused, TimedOut, Failed> value;
};

using EventChannel = BoundedChannel<std::pair<std::string, RoundEvent>>;
using CommandChannel = BoundedChannel<SchedulerCommand>;

// The sending side of the command channel (32 commands; senders wait for room).
class SchedulerHandle {
 public:
  explicit SchedulerHandle(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {}
  // The command back when the scheduler's receiving side is gone.
  boost::asio::awaitable<std::optional<SchedulerCommand>> add_initiator(
      std::shared_ptr<ReplicationCoordinator> coordinator);
  boost::asio::awaitable<std::optional<SchedulerCommand>> remove_initiator(std::string peer, EnvelopeKind kind);

 private:
  std::shared_ptr<CommandChannel> channel_;
};

class ReplicationScheduler {
 public:
  ReplicationScheduler(std::chrono::steady_clock::duration interval, std::chrono::steady_clock::duration round_timeout)
      : interval_(interval), round_timeout_(round_timeout) {}

  void add_initiator(std::shared_ptr<ReplicationCoordinator> coordinator) {
    initiators_.push_back(std::move(coordinator));
  }
  // A new command channel; an earlier one is closed (its queued commands discarded).
  SchedulerHandle install_control_channel();

  // Runs until the stop value is true or its sender is gone, then stops every task, waits for
  // them (a round in progress completes first), closes the command channel and returns. The
  // scheduler is used up; the caller keeps the arguments alive until it returns (they are taken
  // by reference: g++ 12 mishandles by-value arguments of awaited coroutines).
  static boost::asio::awaitable<void> run_with_events(ReplicationScheduler& scheduler,
                                                      dadur_base::async::watch::Receiver<bool>& stop,
                                                      const std::shared_ptr<EventChannel>& events);
  static boost::asio::awaitable<void> run_until_cancelled(ReplicationScheduler& scheduler,
                                                          dadur_base::async::watch::Receiver<bool>& stop);

 private:
  std::vector<std::shared_ptr<ReplicationCoordinator>> initiators_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::duration round_timeout_;
  std::shared_ptr<CommandChannel> commands_;
};

// One round through the coordinator: the event it ends with.
boost::asio::awaitable<RoundEvent> run_one_round(ReplicationCoordinator& coordinator,
                                                 std::chrono::steady_clock::duration round_timeout);

}  // namespace dadur_edge::replication::scheduler
