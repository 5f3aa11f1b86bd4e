#include "base/src/async/mutex.hpp"

#include <mutex>
#include <utility>

namespace dadur_base::async {

// ---- AsyncMutex

AsyncMutex::Guard::Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

AsyncMutex::AsyncMutex() : queue_(detail::WaitQueue::create()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto queue = queue_;
  const bool ok = co_await queue->wait([this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
  if (!ok) detail::throw_cancelled();
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(queue_->mutex);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->empty()) {
    locked_ = false;
  } else {
    queue_->wake_front();  // the lock passes to the next waiter
  }
}

// ---- AsyncRwLock

AsyncRwLock::ReadGuard::ReadGuard(ReadGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)) {}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->release_read();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

AsyncRwLock::ReadGuard::~ReadGuard() {
  if (lock_ != nullptr) lock_->release_read();
}

AsyncRwLock::WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)) {}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->release_write();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

AsyncRwLock::WriteGuard::~WriteGuard() {
  if (lock_ != nullptr) lock_->release_write();
}

AsyncRwLock::AsyncRwLock() : queue_(detail::WaitQueue::create()) {
  queue_->after_cancel = [this] { grant_locked(); };
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto queue = queue_;
  const bool ok = co_await queue->wait(
      [this] {
        if (writer_ || !queue_->empty()) return false;
        ++readers_;
        return true;
      },
      kReader);
  if (!ok) detail::throw_cancelled();
  co_return ReadGuard(this);
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto queue = queue_;
  const bool ok = co_await queue->wait(
      [this] {
        if (writer_ || readers_ > 0 || !queue_->empty()) return false;
        writer_ = true;
        return true;
      },
      kWriter);
  if (!ok) detail::throw_cancelled();
  co_return WriteGuard(this);
}

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
  std::lock_guard lock(queue_->mutex);
  if (writer_ || !queue_->empty()) return ReadGuard();
  ++readers_;
  return ReadGuard(this);
}

AsyncRwLock::WriteGuard AsyncRwLock::try_write() {
  std::lock_guard lock(queue_->mutex);
  if (writer_ || readers_ > 0 || !queue_->empty()) return WriteGuard();
  writer_ = true;
  return WriteGuard(this);
}

void AsyncRwLock::release_read() {
  std::lock_guard lock(queue_->mutex);
  --readers_;
  grant_locked();
}

void AsyncRwLock::release_write() {
  std::lock_guard lock(queue_->mutex);
  writer_ = false;
  grant_locked();
}

// Hands the lock to the waiters at the front that can take it now: one writer, or every reader
// up to the next writer.
void AsyncRwLock::grant_locked() {
  while (!queue_->empty()) {
    if (queue_->front_tag() == kWriter) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      queue_->wake_front();
      return;
    }
    if (writer_) return;
    ++readers_;
    queue_->wake_front();
  }
}

}  // namespace dadur_base::async
