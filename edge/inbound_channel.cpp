#include "edge/inbound_channel.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "base/src/async/wait_queue.hpp"

namespace dadur_edge {

namespace detail {

// One mutex (shared by both queues) guards everything; senders wait in `room`, the receiver in
// `items`.
class InboundChannelState {
 public:
  InboundChannelState(std::size_t capacity, std::uint64_t budget)
      : capacity(capacity == 0 ? 1 : capacity), budget(budget) {}

  std::shared_ptr<dadur_base::async::detail::WaitQueue> room = dadur_base::async::detail::WaitQueue::create();
  std::shared_ptr<dadur_base::async::detail::WaitQueue> items =
      dadur_base::async::detail::WaitQueue::create_sharing(*room);
  std::shared_ptr<dadur_base::async::detail::WaitQueue> closing =
      dadur_base::async::detail::WaitQueue::create_sharing(*room);
  std::mutex& mutex() { return room->mutex; }

  std::size_t capacity;
  std::uint64_t budget;
  std::deque<InboundFrame> frames;
  std::uint64_t held = 0;
  bool closed = false;

  bool has_room_locked(std::uint64_t size) const {
    if (frames.size() >= capacity) return false;
    return held == 0 || held + size <= budget;
  }

  void release(std::uint64_t bytes) {
    std::lock_guard lock(mutex());
    held -= bytes;
    room->wake_all();
  }
};

}  // namespace detail

// ---- InboundSender (declared in transport.hpp)

InboundSender::InboundSender(std::shared_ptr<detail::InboundChannelState> state) : state_(std::move(state)) {}

boost::asio::awaitable<bool> InboundSender::send(InboundFrame frame) const {
  if (!state_) co_return false;
  auto state = state_;
  const std::uint64_t size = frame.bytes.size();
  for (;;) {
    bool pushed = false;
    bool closed = false;
    const bool ok = co_await state->room->wait([&] {
      if (state->closed) {
        closed = true;
        return true;
      }
      if (!state->has_room_locked(size)) return false;
      state->held += size;
      state->frames.push_back(std::move(frame));
      pushed = true;
      state->items->wake_front();
      return true;
    });
    if (!ok) dadur_base::async::detail::throw_cancelled();
    if (pushed) co_return true;
    if (closed) co_return false;
    // Woken because room may have appeared: try again.
  }
}

boost::asio::awaitable<void> InboundSender::wait_closed() const {
  if (!state_) co_return;
  auto state = state_;
  for (;;) {
    bool closed = false;
    const bool ok = co_await state->closing->wait([&] {
      closed = state->closed;
      return closed;
    });
    if (!ok) dadur_base::async::detail::throw_cancelled();
    if (closed) co_return;
  }
}

bool InboundSender::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex());
  return state_->closed;
}

// ---- FrameLease

FrameLease::FrameLease(FrameLease&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

FrameLease& FrameLease::operator=(FrameLease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void FrameLease::release() {
  if (state_) {
    state_->release(bytes_);
    state_.reset();
    bytes_ = 0;
  }
}

// ---- InboundChannel

InboundChannel::InboundChannel(std::size_t capacity, std::uint64_t byte_budget)
    : state_(std::make_shared<detail::InboundChannelState>(capacity, byte_budget)) {}

InboundSender InboundChannel::sender() const { return InboundSender(state_); }

std::optional<InboundDelivery> InboundChannel::try_receive() {
  std::lock_guard lock(state_->mutex());
  if (state_->frames.empty()) return std::nullopt;
  InboundFrame frame = std::move(state_->frames.front());
  state_->frames.pop_front();
  state_->room->wake_all();
  const std::uint64_t size = frame.bytes.size();
  return InboundDelivery{std::move(frame), FrameLease(state_, size)};
}

boost::asio::awaitable<std::optional<InboundDelivery>> InboundChannel::receive() {
  auto state = state_;
  for (;;) {
    std::optional<InboundDelivery> out;
    bool done = false;
    const bool ok = co_await state->items->wait([&] {
      if (!state->frames.empty()) {
        InboundFrame frame = std::move(state->frames.front());
        state->frames.pop_front();
        state->room->wake_all();
        const std::uint64_t size = frame.bytes.size();
        out.emplace(InboundDelivery{std::move(frame), FrameLease(state, size)});
        return true;
      }
      done = state->closed;
      return done;
    });
    if (!ok) dadur_base::async::detail::throw_cancelled();
    if (out || done) co_return out;
  }
}

void InboundChannel::close() {
  std::lock_guard lock(state_->mutex());
  state_->closed = true;
  state_->room->wake_all();
  state_->items->wake_all();
  state_->closing->wake_all();
}

bool InboundChannel::is_closed() const {
  std::lock_guard lock(state_->mutex());
  return state_->closed;
}

std::size_t InboundChannel::queued() const {
  std::lock_guard lock(state_->mutex());
  return state_->frames.size();
}

std::uint64_t InboundChannel::bytes_held() const {
  std::lock_guard lock(state_->mutex());
  return state_->held;
}

}  // namespace dadur_edge
