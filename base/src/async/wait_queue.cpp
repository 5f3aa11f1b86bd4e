#include "base/src/async/wait_queue.hpp"

#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace dadur_base::async::detail {

struct WaitQueue::Waiter {
  int tag = 0;
  std::function<void(bool)> resume;  // posts the coroutine's completion to its executor
};

namespace {

// std::function needs a copyable target; the coroutine's handler is move-only, so it is kept
// behind a shared pointer and invoked at most once.
template <typename Handler>
std::function<void(bool)> make_resume(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler);
  auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
  return [ex, held](bool ok) {
    boost::asio::post(ex, [held, ok]() {
      if (held->has_value()) {
        Handler h = std::move(**held);
        held->reset();
        std::move(h)(ok);
      }
    });
  };
}

}  // namespace

WaitQueue::~WaitQueue() = default;

boost::asio::awaitable<bool> WaitQueue::wait(std::function<bool()> try_now, int tag) {
  auto self = shared_from_this();
  auto initiation = [self, &try_now, tag](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>();
    waiter->tag = tag;
    std::unique_lock lock(self->mutex);
    if (try_now()) {
      lock.unlock();
      make_resume(std::move(handler))(true);
      return;
    }
    waiter->resume = make_resume(std::move(handler));
    self->waiters_.push_back(waiter);
    if (slot.is_connected()) {
      std::weak_ptr<Waiter> weak = waiter;
      slot.assign([self, weak](boost::asio::cancellation_type) {
        auto w = weak.lock();
        if (!w) return;
        std::lock_guard guard(self->mutex);
        for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it) {
          if (*it == w) {
            self->waiters_.erase(it);
            w->resume(false);
            if (self->after_cancel) self->after_cancel();
            return;
          }
        }
      });
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiation), boost::asio::use_awaitable);
}

int WaitQueue::front_tag() const { return waiters_.empty() ? 0 : waiters_.front()->tag; }

void WaitQueue::wake_front() {
  if (waiters_.empty()) return;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->resume(true);
}

void WaitQueue::wake_all() {
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& w : all) w->resume(true);
}

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace dadur_base::async::detail
