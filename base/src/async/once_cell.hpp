// A cell set at most once: the first `set` wins and later ones are ignored; readers either look
// (`get`) or wait for the value (`wait`). The value never changes once set, so the reference
// `get` gives stays valid as long as the cell lives.
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/wait_queue.hpp"

namespace dadur_base::async {

template <typename T>
class OnceCell {
 public:
  OnceCell() : state_(std::make_shared<State>()) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores the value when the cell is empty: true; false (the value is dropped) when it was set.
  bool set(T value) {
    std::lock_guard lock(state_->queue->mutex);
    if (state_->set.load(std::memory_order_relaxed)) return false;
    state_->value.emplace(std::move(value));
    state_->set.store(true, std::memory_order_release);
    state_->queue->wake_all();
    return true;
  }

  // The value, or null when not set yet.
  const T* get() const {
    if (!state_->set.load(std::memory_order_acquire)) return nullptr;
    return &*state_->value;
  }

  // Waits until the cell is set.
  boost::asio::awaitable<const T*> wait() const {
    auto state = state_;
    const bool ok = co_await state->queue->wait(
        [&] { return state->set.load(std::memory_order_relaxed); });
    if (!ok) detail::throw_cancelled();
    co_return &*state->value;
  }

 private:
  struct State {
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    std::atomic<bool> set{false};
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace dadur_base::async
