// A bounded first-in, first-out channel between tasks: senders may wait for room or try without
// waiting, one receiver at a time waits for the next item. Closing wakes everyone; what is queued
// at that moment is discarded.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/wait_queue.hpp"

namespace dadur_edge::replication {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity)
      : receivers_(dadur_base::async::detail::WaitQueue::create()),
        senders_(dadur_base::async::detail::WaitQueue::create_sharing(*receivers_)),
        capacity_(capacity) {}

  // False (the item is handed back untouched in `item`) when full or closed.
  bool try_send(T& item) {
    std::lock_guard lock(receivers_->mutex);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    receivers_->wake_front();
    return true;
  }

  // Waits for room; the item back when the channel is closed.
  boost::asio::awaitable<std::optional<T>> send(T item) {
    auto keep = senders_;
    std::optional<T> refused;
    bool done = false;
    // The predicate is a named local: g++ 12 mishandles a lambda passed straight into an awaited call.
    std::function<bool()> try_now = [&] {
      if (closed_) {
        refused = std::move(item);
        done = true;
      } else if (items_.size() < capacity_) {
        items_.push_back(std::move(item));
        receivers_->wake_front();
        done = true;
      }
      return done;
    };
    while (!done) {
      const bool ok = co_await keep->wait(try_now);
      if (!ok) dadur_base::async::detail::throw_cancelled();
    }
    co_return refused;
  }

  // The next item, or none once the channel is closed.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto keep = receivers_;
    std::optional<T> out;
    bool done = false;
    std::function<bool()> try_now = [&] {
      if (closed_) {
        done = true;
      } else if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        senders_->wake_front();
        done = true;
      }
      return done;
    };
    while (!done) {
      const bool ok = co_await keep->wait(try_now);
      if (!ok) dadur_base::async::detail::throw_cancelled();
    }
    co_return out;
  }

  // The next item when one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(receivers_->mutex);
    if (closed_ || items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    senders_->wake_front();
    return out;
  }

  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(receivers_->mutex);
      closed_ = true;
      dropped.swap(items_);
      receivers_->wake_all();
      senders_->wake_all();
    }
  }
  bool closed() const {
    std::lock_guard lock(receivers_->mutex);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(receivers_->mutex);
    return items_.size();
  }

 private:
  std::shared_ptr<dadur_base::async::detail::WaitQueue> receivers_;
  std::shared_ptr<dadur_base::async::detail::WaitQueue> senders_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace dadur_edge::replication
