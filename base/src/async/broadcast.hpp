// A broadcast channel: every value sent reaches every receiver subscribed at the time. The
// channel keeps the last `capacity` values; a receiver that falls further behind loses the
// oldest ones and is told how many it missed (`RecvError::Kind::Lagged`), then reads on from the
// oldest value still kept. Sending never waits.
//
//   auto tx = broadcast::Sender<Event>(1024);
//   auto rx = tx.subscribe();
//   tx.send(event);                           // the number of receivers that will see it
//   auto next = co_await rx.recv();           // value, Lagged(n) or Closed
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/wait_queue.hpp"

namespace dadur_base::async::broadcast {

struct RecvError {
  enum class Kind : std::uint8_t { Closed, Lagged, Empty };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;  // Lagged: values this receiver lost
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {
template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::shared_ptr<async::detail::WaitQueue> queue = async::detail::WaitQueue::create();
  std::size_t capacity;
  std::deque<T> values;     // positions [first, first + values.size())
  std::uint64_t first = 0;  // position of values.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;

  std::uint64_t tail() const { return first + values.size(); }
};
}  // namespace detail

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->queue->mutex);
    ++state_->receivers;
    next_ = state_->tail();
  }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->queue->mutex);
    --state_->receivers;
  }

  // The next value without waiting: the value, Lagged, Closed (all senders gone and everything
  // read) or Empty.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->queue->mutex);
    return take_locked();
  }

  // Waits for the next value: the value, Lagged(n) (the next call reads on) or Closed.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto state = state_;
    for (;;) {
      std::optional<std::expected<T, RecvError>> out;
      const bool ok = co_await state->queue->wait([&] {
        auto r = take_locked();
        if (!r && r.error().kind == RecvError::Kind::Empty) return false;
        out.emplace(std::move(r));
        return true;
      });
      if (!ok) async::detail::throw_cancelled();
      if (out) co_return std::move(*out);
    }
  }

 private:
  std::expected<T, RecvError> take_locked() {
    auto& s = *state_;
    if (next_ < s.first) {
      const std::uint64_t missed = s.first - next_;
      next_ = s.first;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (next_ < s.tail()) {
      T v = s.values[static_cast<std::size_t>(next_ - s.first)];
      ++next_;
      return v;
    }
    if (s.senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::unexpected(RecvError{RecvError::Kind::Empty, 0});
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::size_t capacity) : state_(std::make_shared<detail::State<T>>(capacity)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->queue->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->queue->mutex);
    if (--state_->senders == 0) state_->queue->wake_all();
  }

  // Publishes the value; gives the number of receivers subscribed now (0: nobody will see it,
  // and it is dropped).
  std::size_t send(T value) {
    std::lock_guard lock(state_->queue->mutex);
    auto& s = *state_;
    if (s.receivers == 0) return 0;
    s.values.push_back(std::move(value));
    while (s.values.size() > s.capacity) {
      s.values.pop_front();
      ++s.first;
    }
    s.queue->wake_all();
    return s.receivers;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->queue->mutex);
    return state_->receivers;
  }

  Receiver<T> subscribe() const { return Receiver<T>(state_); }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

}  // namespace dadur_base::async::broadcast
