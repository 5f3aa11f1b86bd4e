// A one-shot channel: one value from one sender to one receiver. The receiver learns when the
// sender was dropped without sending; the sender learns when the receiver is gone.
//
//   auto [tx, rx] = oneshot::channel<int>();
//   tx.send(7);
//   std::optional<int> v = co_await rx.receive();   // nullopt: the sender was dropped
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/wait_queue.hpp"

namespace dadur_base::async::oneshot {

namespace detail {
template <typename T>
struct State {
  std::shared_ptr<async::detail::WaitQueue> queue = async::detail::WaitQueue::create();
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  Sender(const Sender&) = delete;
  ~Sender() { finish(std::nullopt); }

  // Delivers the value: true; false when the receiver is gone or a value was sent already.
  bool send(T value) { return finish(std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(state_->queue->mutex);
    return !state_->receiver_alive;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    std::lock_guard lock(state_->queue->mutex);
    if (state_->sender_done) return false;
    state_->sender_done = true;
    const bool delivered = value.has_value() && state_->receiver_alive;
    if (delivered) state_->value = std::move(value);
    state_->queue->wake_all();
    return delivered;
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->queue->mutex);
    state_->receiver_alive = false;
  }

  // The value once sent; nullopt when the sender was dropped without sending. Call once.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    const bool ok = co_await state->queue->wait([&] { return state->sender_done; });
    if (!ok) async::detail::throw_cancelled();
    std::lock_guard lock(state->queue->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace dadur_base::async::oneshot
