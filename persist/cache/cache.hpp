// The result cache: answers of costly aggregate reads kept in memory for a short time under keys
// bound to the query, the filter, the caller's scope and the time bucket (persist/cache/key.hpp).
// A cache never reads the database: the read builds the key, asks try_get, and on a miss
// computes the answer and stores it. Answers are shared and immutable; an entry expires its time
// to live after it was stored however often it is read, and stays counted against the limits
// until it is looked up or evicted (there is no sweep). Any thread may call both operations;
// one mutex serialises the map work, and the monotonic time is read before it is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "persist/cache/key.hpp"
#include "persist/cache/lru.hpp"

namespace dadur_persist::cache {

struct CacheSettings {
  std::uint64_t max_entries = 1024;
  std::uint64_t max_bytes = 67'108'864;
  std::chrono::nanoseconds ttl = std::chrono::seconds(30);
  std::chrono::nanoseconds bucket = std::chrono::seconds(3600);
};

template <typename T>
class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Cache(CacheSettings settings = {}, Clock clock = [] { return std::chrono::steady_clock::now(); })
      : settings_(settings), clock_(std::move(clock)), inner_(settings.max_entries, settings.max_bytes) {}

  // The answer stored under `key` while it is younger than the time to live, else none.
  std::shared_ptr<const T> try_get(const CacheKey& key) const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    return inner_.get(key, settings_.ttl, now);
  }

  // Stores the answer with the caller's size estimate and returns it shared; the caller may use
  // it even when it is evicted at once (an answer over the byte limit is returned, not kept).
  std::shared_ptr<const T> store(const CacheKey& key, T value, std::uint64_t size) const {
    const auto now = clock_();
    auto shared = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    inner_.insert(key, lru::Entry<T>{size, shared, now});
    return shared;
  }

  std::chrono::nanoseconds bucket() const { return settings_.bucket; }
  std::chrono::nanoseconds ttl() const { return settings_.ttl; }
  std::uint64_t max_entries() const { return settings_.max_entries; }
  std::uint64_t max_bytes() const { return settings_.max_bytes; }
  std::size_t len() const {
    std::lock_guard lock(mutex_);
    return inner_.len();
  }

 private:
  CacheSettings settings_;
  Clock clock_;
  mutable std::mutex mutex_;
  mutable lru::LruCache<T> inner_;
};

}  // namespace dadur_persist::cache
