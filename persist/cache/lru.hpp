// The bounded map of the result cache: entries by key digest with a use tick each, evicting the
// least recently used entry while the entry count or the byte total is over its limit. Not
// thread-safe on its own: the cache (persist/cache/cache.hpp) guards it with its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <unordered_map>

#include "persist/cache/key.hpp"

namespace dadur_persist::cache::lru {

template <typename T>
struct Entry {
  std::uint64_t size = 0;              // the caller's estimate, in bytes
  std::shared_ptr<const T> value;      // never changed once stored
  std::chrono::steady_clock::time_point inserted_at;
};

template <typename T>
class LruCache {
 public:
  LruCache(std::uint64_t max_entries, std::uint64_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes), map_(16, DigestHash{std::random_device{}()}) {}

  // The value stored under `key` when it is younger than `ttl` at `now` (its recency refreshed);
  // an expired entry is removed. An entry stored after `now` counts as age zero.
  std::shared_ptr<const T> get(const CacheKey& key, std::chrono::nanoseconds ttl,
                               std::chrono::steady_clock::time_point now) {
    if (map_.empty()) return nullptr;
    auto it = map_.find(key.digest());
    if (it == map_.end()) return nullptr;
    const auto age = now > it->second.entry.inserted_at ? now - it->second.entry.inserted_at
                                                         : std::chrono::steady_clock::duration::zero();
    if (age < ttl) {
      it->second.tick = ++clock_;
      return it->second.entry.value;
    }
    subtract(it->second.entry.size);
    map_.erase(it);
    return nullptr;
  }

  // Stores the entry (replacing one under the same key), then evicts the least recently used
  // entries until the limits hold; an entry larger than the byte limit evicts itself last.
  void insert(const CacheKey& key, Entry<T> entry) {
    const std::uint64_t tick = ++clock_;
    if (auto it = map_.find(key.digest()); it != map_.end()) {
      subtract(it->second.entry.size);
      map_.erase(it);
    }
    const std::uint64_t size = entry.size;
    map_.emplace(key.digest(), Slot{std::move(entry), tick});
    bytes_ = size > std::numeric_limits<std::uint64_t>::max() - bytes_ ? std::numeric_limits<std::uint64_t>::max()
                                                                        : bytes_ + size;
    while (map_.size() > max_entries_ || (bytes_ > max_bytes_ && !map_.empty())) {
      auto oldest = map_.begin();
      for (auto it = map_.begin(); it != map_.end(); ++it) {
        if (it->second.tick < oldest->second.tick) oldest = it;
      }
      subtract(oldest->second.entry.size);
      map_.erase(oldest);
    }
  }

  std::size_t len() const { return map_.size(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Slot {
    Entry<T> entry;
    std::uint64_t tick = 0;
  };
  // The digest is SHA-256 output; a random seed chosen per cache keys the bucket choice.
  struct DigestHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const key::Digest& d) const {
      std::uint64_t a = 0, b = 0;
      std::memcpy(&a, d.data(), 8);
      std::memcpy(&b, d.data() + 8, 8);
      std::uint64_t h = (a ^ seed) * 0x9E3779B97F4A7C15ull;
      h ^= (b + seed) * 0xC2B2AE3D27D4EB4Full;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };

  void subtract(std::uint64_t size) { bytes_ = size > bytes_ ? 0 : bytes_ - size; }

  std::uint64_t max_entries_;
  std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  std::uint64_t clock_ = 0;
  std::unordered_map<key::Digest, Slot, DigestHash> map_;
};

}  // namespace dadur_persist::cache::lru
