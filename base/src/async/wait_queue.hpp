// The waiting core of the asynchronous primitives in this folder: a FIFO of suspended
// coroutines guarded by one mutex, which also guards the state of the primitive that owns it.
//
// A waiter calls `wait(try_now)`: `try_now` runs with `mutex` held; when it gives true the
// coroutine goes on at once, otherwise it is queued. The owner changes its state with `mutex`
// held and wakes waiters with `wake_front`/`wake_all` (still holding it); a woken coroutine is
// resumed through its own executor, never inline. A waiter whose coroutine is cancelled (for
// example the losing side of `wait_any`) leaves the queue and its `wait` gives false.
//
// Only <boost/asio/awaitable.hpp> is pulled in here; the rest of Asio stays in the .cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace dadur_base::async::detail {

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  struct Waiter;

  static std::shared_ptr<WaitQueue> create() {
    return std::make_shared<WaitQueue>(std::make_shared<std::mutex>());
  }
  // A second queue guarded by the same mutex as `other` (a channel's senders and receivers).
  static std::shared_ptr<WaitQueue> create_sharing(const WaitQueue& other) {
    return std::make_shared<WaitQueue>(other.mutex_owner_);
  }
  explicit WaitQueue(std::shared_ptr<std::mutex> m) : mutex_owner_(std::move(m)), mutex(*mutex_owner_) {}
  ~WaitQueue();

 private:
  std::shared_ptr<std::mutex> mutex_owner_;

 public:
  // Guards the queue and the owner's state.
  std::mutex& mutex;

  // Run with `mutex` held after a cancelled waiter left the queue (a lock uses it to grant the
  // waiters behind it).
  std::function<void()> after_cancel;

  // True when the coroutine may go on (ready at once or woken), false when it was cancelled.
  // `tag` marks the kind of waiter (a reader-writer lock tells readers from writers).
  boost::asio::awaitable<bool> wait(std::function<bool()> try_now, int tag = 0);

  // The following require `mutex` held.
  bool empty() const { return waiters_.empty(); }
  int front_tag() const;
  void wake_front();
  void wake_all();

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Throws the cancellation error (operation_aborted) of a cancelled wait.
[[noreturn]] void throw_cancelled();

}  // namespace dadur_base::async::detail
