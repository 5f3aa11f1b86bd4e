#include "persist/ingest/worker_pool.hpp"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/src/log.hpp"

namespace dadur_persist::ingest {

WorkerPool::WorkerPool(std::size_t threads) {
  const std::size_t n = threads == 0 ? machine_threads() : threads;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::size_t WorkerPool::machine_threads() {
  // The CPUs this process may run on (taskset or a container's cpuset narrow them), else the
  // machine's count.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int usable = CPU_COUNT(&set);
    if (usable > 0) return static_cast<std::size_t>(usable);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

WorkerPool& WorkerPool::machine() {
  // Never destroyed: jobs of calls still running at exit must not meet a stopped pool.
  static WorkerPool* pool = new WorkerPool(0);
  return *pool;
}

WorkerPool* WorkerPool::for_setting(const char* threads) {
  std::size_t n = 0;
  if (threads != nullptr) {
    const char* end = threads + std::strlen(threads);
    const auto [stop, error] = std::from_chars(threads, end, n);
    if (error != std::errc() || stop != end || n > 1024) {
      // A mistyped setting falls back to the default; say so once rather than on every batch.
      if (*threads != '\0') {
        static std::once_flag warned;
        std::call_once(warned, [&] {
          dadur_base::log::warn("dadur_persist::ingest", "ingest thread setting not understood; using the machine's CPUs",
                                {{"setting", THREADS_SETTING}, {"value", std::string(threads)}});
        });
      }
      n = 0;
    }
  }
  // One thread is the calling thread alone: no pool (also on a process given one CPU).
  if (n == 1 || (n == 0 && machine_threads() == 1)) return nullptr;
  if (n == 0) return &machine();
  static std::mutex mutex;
  static std::map<std::size_t, WorkerPool*>* sized = new std::map<std::size_t, WorkerPool*>();
  std::lock_guard lock(mutex);
  auto& pool = (*sized)[n];
  // Never destroyed, as machine().
  if (pool == nullptr) pool = new WorkerPool(n);
  return pool;
}

WorkerPool* WorkerPool::from_env() { return for_setting(std::getenv(THREADS_SETTING)); }

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace dadur_persist::ingest
