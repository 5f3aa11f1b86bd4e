// Bounded multi-producer channels between interface tasks and the driver. The ends are separate
// objects: dropping the last sender lets the receiver drain what is queued and then see the
// channel closed; dropping the receiver closes the channel at once, discarding what is queued,
// so senders see it closed. A non-waiting send tells a full channel from a closed one.
//
// Only <boost/asio/awaitable.hpp> is pulled in here.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace dadezaver_std::interfaces {

enum class TrySendError { Full, Closed };

template <typename T>
struct ChannelState;

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> state);
  Sender(const Sender& other);
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other);
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  // Queues the value if there is room, without waiting; gives it back on failure.
  std::expected<void, TrySendError> try_send(T& value);
  std::expected<void, TrySendError> try_send(T&& value) { return try_send(value); }
  // Waits for room; false when the channel is (or becomes) closed.
  boost::asio::awaitable<bool> send(T value);
  bool is_closed() const;
  bool valid() const { return state_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept;
  ~Receiver() { close(); }

  // The next value; nothing once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive();
  // A value that is ready now, if any.
  std::optional<T> try_receive();
  // True once every sender is gone and nothing is left, or after `close`.
  bool is_closed() const;
  // Closes the channel and discards what is queued.
  void close();
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

// A channel with room for `capacity` values (at least 1; 0 gives nothing).
template <typename T>
std::optional<std::pair<Sender<T>, Receiver<T>>> bounded_channel(std::size_t capacity);

}  // namespace dadezaver_std::interfaces
