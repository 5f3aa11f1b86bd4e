// The keys of an in-memory table in the order their entries expire, for tables whose entries all
// live the same time (so insertion order is expiry order): sweeping costs what it removes, not the
// table's size. Entries removed from the table by other means stay queued until swept or
// compacted; the table decides, through `live`, whether a queued key still stands for an entry.
//
//   queue.push(key, expires_at);
//   queue.sweep(now, [&](const std::string& key, auto at) { erase key if its entry expires at `at` });
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace dadur_server::auth {

template <class TimePoint>
class ExpiryQueue {
 public:
  // Queues a key; `at` is not earlier than any key queued before.
  void push(std::string key, TimePoint at) { queue_.emplace_back(at, std::move(key)); }

  // Hands every key whose time is at or before `cutoff` to `remove(key, at)`, oldest first, and
  // forgets it.
  template <class Remove>
  void sweep(TimePoint cutoff, Remove remove) {
    while (!queue_.empty() && !(cutoff < queue_.front().first)) {
      remove(queue_.front().second, queue_.front().first);
      queue_.pop_front();
    }
  }

  // Drops queued keys for which `live(key, at)` is false once the queue holds more than
  // `bound` keys, so keys of entries removed early cannot pile up.
  template <class Live>
  void compact(std::size_t bound, Live live) {
    if (queue_.size() <= bound) return;
    std::erase_if(queue_, [&](const auto& entry) { return !live(entry.second, entry.first); });
  }

  std::size_t size() const { return queue_.size(); }

 private:
  std::deque<std::pair<TimePoint, std::string>> queue_;
};

}  // namespace dadur_server::auth
