// The template bodies of channel.hpp; included by the one file that instantiates them.
//
// The queue and its waits are built on the shared wait queue of base/src/async rather than on
// Asio's concurrent channel: with Boost 1.81 a buffered concurrent channel whose pending receive
// is cancelled (the losing side of a wait on several operations) goes on refusing every
// non-waiting send as if it were full.
#pragma once

#include <deque>
#include <mutex>

#include "base/src/async/wait_queue.hpp"
#include "dadezaver-std/src/interfaces/channel.hpp"

namespace dadezaver_std::interfaces {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap)
      : receivers(dadur_base::async::detail::WaitQueue::create()),
        senders_waiting(dadur_base::async::detail::WaitQueue::create_sharing(*receivers)),
        capacity(cap) {}
  std::shared_ptr<dadur_base::async::detail::WaitQueue> receivers;
  std::shared_ptr<dadur_base::async::detail::WaitQueue> senders_waiting;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;  // the receiver is gone

  std::mutex& mutex() { return receivers->mutex; }
};

template <typename T>
Sender<T>::Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex());
  ++state_->senders;
}

template <typename T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex());
  ++state_->senders;
}

template <typename T>
Sender<T>& Sender<T>::operator=(const Sender& other) {
  if (this != &other) {
    Sender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <typename T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <typename T>
Sender<T>::~Sender() {
  reset();
}

template <typename T>
void Sender<T>::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex());
    if (--state_->senders == 0) state_->receivers->wake_all();
  }
  state_.reset();
}

template <typename T>
std::expected<void, TrySendError> Sender<T>::try_send(T& value) {
  if (!state_) return std::unexpected(TrySendError::Closed);
  std::lock_guard lock(state_->mutex());
  if (state_->closed) return std::unexpected(TrySendError::Closed);
  if (state_->items.size() >= state_->capacity) return std::unexpected(TrySendError::Full);
  state_->items.push_back(std::move(value));
  state_->receivers->wake_all();
  return {};
}

template <typename T>
boost::asio::awaitable<bool> Sender<T>::send(T value) {
  if (!state_) co_return false;
  auto state = state_;
  for (;;) {
    std::optional<bool> result;
    const bool ok = co_await state->senders_waiting->wait([&] {
      if (state->closed) {
        result = false;
      } else if (state->items.size() < state->capacity) {
        state->items.push_back(std::move(value));
        state->receivers->wake_all();
        result = true;
      }
      return result.has_value();
    });
    if (!ok) dadur_base::async::detail::throw_cancelled();
    if (result) co_return *result;
  }
}

template <typename T>
bool Sender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex());
  return state_->closed;
}

template <typename T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <typename T>
boost::asio::awaitable<std::optional<T>> Receiver<T>::receive() {
  if (!state_) co_return std::nullopt;
  auto state = state_;
  for (;;) {
    std::optional<T> out;
    bool finished = false;
    const bool ok = co_await state->receivers->wait([&] {
      if (!state->items.empty()) {
        out.emplace(std::move(state->items.front()));
        state->items.pop_front();
        state->senders_waiting->wake_all();
        finished = true;
      } else if (state->closed || state->senders == 0) {
        finished = true;
      }
      return finished;
    });
    if (!ok) dadur_base::async::detail::throw_cancelled();
    if (finished) co_return out;
  }
}

template <typename T>
std::optional<T> Receiver<T>::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex());
  if (state_->items.empty()) return std::nullopt;
  std::optional<T> out(std::move(state_->items.front()));
  state_->items.pop_front();
  state_->senders_waiting->wake_all();
  return out;
}

template <typename T>
bool Receiver<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex());
  return state_->closed || (state_->senders == 0 && state_->items.empty());
}

template <typename T>
void Receiver<T>::close() {
  if (!state_) return;
  std::deque<T> dropped;
  {
    std::lock_guard lock(state_->mutex());
    state_->closed = true;
    dropped.swap(state_->items);
    state_->senders_waiting->wake_all();
    state_->receivers->wake_all();
  }
  state_.reset();
}

template <typename T>
std::optional<std::pair<Sender<T>, Receiver<T>>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) return std::nullopt;
  auto state = std::make_shared<ChannelState<T>>(capacity);
  Sender<T> tx(state);
  Receiver<T> rx(std::move(state));
  return std::optional<std::pair<Sender<T>, Receiver<T>>>(std::in_place, std::move(tx), std::move(rx));
}

}  // namespace dadezaver_std::interfaces
