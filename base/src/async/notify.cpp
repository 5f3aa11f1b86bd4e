#include "base/src/async/notify.hpp"

namespace dadur_base::async {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(state_->queue->mutex);
  if (state_->queue->empty()) {
    state_->permit = true;
  } else {
    state_->queue->wake_front();
  }
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->queue->mutex);
  state_->queue->wake_all();
}

boost::asio::awaitable<void> Notify::notified() {
  auto state = state_;
  const bool ok = co_await state->queue->wait([&] {
    if (!state->permit) return false;
    state->permit = false;
    return true;
  });
  if (!ok) detail::throw_cancelled();
}

}  // namespace dadur_base::async
