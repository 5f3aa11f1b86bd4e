// A watch channel: one sender publishes the latest value, any number of receivers read it and
// wait for the next change. A receiver sees only the newest value (intermediate ones may be
// skipped) and learns when the sender is gone.
//
//   auto [tx, rx] = watch::channel(false);
//   tx.send(true);
//   bool changed = co_await rx.changed();   // false: the sender is gone and nothing new came
//   bool value = rx.borrow();
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/wait_queue.hpp"

namespace dadur_base::async::watch {

namespace detail {
template <typename T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::shared_ptr<async::detail::WaitQueue> queue = async::detail::WaitQueue::create();
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};
}  // namespace detail

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->queue->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->queue->mutex);
    ++state_->receivers;
  }
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->queue->mutex);
    --state_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->queue->mutex);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->queue->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // True when a value was sent since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(state_->queue->mutex);
    return seen_ != state_->version;
  }
  bool sender_alive() const {
    std::lock_guard lock(state_->queue->mutex);
    return state_->sender_alive;
  }

  // Waits for a value not yet seen and marks it seen: true; false when the sender is gone and
  // no unseen value remains.
  boost::asio::awaitable<bool> changed() {
    auto state = state_;
    for (;;) {
      std::optional<bool> result;
      const bool ok = co_await state->queue->wait([&] {
        if (state->version != seen_) {
          seen_ = state->version;
          result = true;
        } else if (!state->sender_alive) {
          result = false;
        }
        return result.has_value();
      });
      if (!ok) async::detail::throw_cancelled();
      if (result) co_return *result;
    }
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Stores the value and wakes the receivers waiting for a change (even when nobody listens).
  void send(T value) {
    std::lock_guard lock(state_->queue->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->queue->wake_all();
  }
  // Changes the value in place through `f`; receivers are woken only when `f` gives true.
  template <typename F>
  bool send_if_modified(F&& f) {
    std::lock_guard lock(state_->queue->mutex);
    if (!f(state_->value)) return false;
    ++state_->version;
    state_->queue->wake_all();
    return true;
  }
  T borrow() const {
    std::lock_guard lock(state_->queue->mutex);
    return state_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->queue->mutex);
    return state_->receivers;
  }
  Receiver<T> subscribe() const { return Receiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->queue->mutex);
    state_->sender_alive = false;
    state_->queue->wake_all();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  Receiver<T> rx(state);
  return {Sender<T>(std::move(state)), std::move(rx)};
}

}  // namespace dadur_base::async::watch
