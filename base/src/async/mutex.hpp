// Asynchronous locks for state that a task keeps across an await: a mutual-exclusion lock and a
// reader-writer lock. Both grant in arrival order (a waiting writer holds back readers that
// come after it), hand the lock straight to the next waiter on release, and are released by the
// guard they give. A waiter whose task is cancelled leaves the queue without taking the lock.
//
//   auto guard = co_await mutex.lock();
//   auto read = co_await rwlock.read();
//
// Pulls in only <boost/asio/awaitable.hpp>.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/wait_queue.hpp"

namespace dadur_base::async {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    explicit operator bool() const { return mutex_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // A held guard when the lock was free, an empty one otherwise.
  Guard try_lock();

 private:
  void release();
  std::shared_ptr<detail::WaitQueue> queue_;
  bool locked_ = false;
};

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_ = nullptr;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  ReadGuard try_read();
  WriteGuard try_write();

 private:
  static constexpr int kReader = 1;
  static constexpr int kWriter = 2;
  void release_read();
  void release_write();
  void grant_locked();
  std::shared_ptr<detail::WaitQueue> queue_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace dadur_base::async
