// A notification between tasks. `notify_one` wakes one waiting task or, when none waits, stores
// a single permit that the next `notified` consumes at once (several notifications with nobody
// waiting still store one permit). `notify_waiters` wakes every task waiting now and stores
// nothing.
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/wait_queue.hpp"

namespace dadur_base::async {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Completes when notified (or at once when a permit is stored, consuming it).
  boost::asio::awaitable<void> notified();

 private:
  struct State {
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    bool permit = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace dadur_base::async
