#include "edge/transport/store_and_forward.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace dadur_edge::transport::store_and_forward {

namespace {

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Marks the store poisoned unless the operation reaches its end.
struct PoisonGuard {
  bool& poisoned;
  bool done = false;
  ~PoisonGuard() {
    if (!done) poisoned = true;
  }
};

}  // namespace

std::string SafError::to_string() const {
  switch (kind_) {
    case Kind::EnvelopeTooLarge:
      return fmt::format("envelope too large for store-and-forward: {} bytes > total budget {}", size_, budget_);
    case Kind::LockPoisoned: return "store-and-forward lock poisoned";
  }
  return {};
}

std::uint64_t MemoryStoreAndForward::now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto ms = sat_mul(static_cast<std::uint64_t>(secs.count()), 1000);
  const auto extra = static_cast<std::uint64_t>(nanos) / 1'000'000;
  if (ms > std::numeric_limits<std::uint64_t>::max() - extra) return std::numeric_limits<std::uint64_t>::max();
  return ms + extra;
}

MemoryStoreAndForward::MemoryStoreAndForward(std::uint32_t max_queued_per_destination, std::uint64_t max_total_bytes,
                                             std::uint64_t ttl_seconds, Clock clock)
    : max_queued_per_destination_(max_queued_per_destination),
      max_total_bytes_(max_total_bytes),
      ttl_seconds_(ttl_seconds),
      clock_(clock ? std::move(clock) : Clock(&MemoryStoreAndForward::now_ms)) {}

void MemoryStoreAndForward::sweep(State& s, std::uint64_t now) const {
  if (ttl_seconds_ == 0) return;
  const std::uint64_t cutoff = sat_sub(now, sat_mul(ttl_seconds_, 1000));
  std::uint64_t removed = 0;
  for (auto it = s.queues.begin(); it != s.queues.end();) {
    auto& q = it->second;
    while (!q.empty() && q.front().queued_at_ms < cutoff) {
      removed += q.front().envelope_bytes.size();
      q.pop_front();
    }
    if (q.empty()) {
      it = s.queues.erase(it);
    } else {
      ++it;
    }
  }
  s.total_bytes = sat_sub(s.total_bytes, removed);
}

std::expected<void, SafError> MemoryStoreAndForward::queue(std::string_view destination,
                                                           std::span<const std::uint8_t> envelope_bytes) {
  const std::uint64_t len = envelope_bytes.size();
  if (len > max_total_bytes_) return std::unexpected(SafError::envelope_too_large(len, max_total_bytes_));
  std::lock_guard lock(mu_);
  if (poisoned_) return std::unexpected(SafError::lock_poisoned());
  PoisonGuard guard{poisoned_};
  auto& s = state_;
  const std::uint64_t now = clock_();
  sweep(s, now);
  while (s.total_bytes + len > max_total_bytes_ && !s.queues.empty()) {
    // The oldest front entry of the whole store; ties go to the destination that sorts first.
    auto victim = s.queues.begin();
    for (auto it = s.queues.begin(); it != s.queues.end(); ++it) {
      if (it->second.front().queued_at_ms < victim->second.front().queued_at_ms) victim = it;
    }
    s.total_bytes = sat_sub(s.total_bytes, victim->second.front().envelope_bytes.size());
    victim->second.pop_front();
    if (victim->second.empty()) s.queues.erase(victim);
  }
  auto it = s.queues.find(destination);
  if (it == s.queues.end()) it = s.queues.emplace(std::string(destination), std::deque<PendingDelivery>{}).first;
  auto& q = it->second;
  std::uint64_t dropped = 0;
  if (max_queued_per_destination_ != 0 && q.size() >= max_queued_per_destination_) {
    dropped = q.front().envelope_bytes.size();
    q.pop_front();
  }
  q.push_back(PendingDelivery{std::string(destination), {envelope_bytes.begin(), envelope_bytes.end()}, now});
  s.total_bytes = sat_sub(s.total_bytes, dropped) + len;
  guard.done = true;
  return {};
}

std::expected<std::vector<PendingDelivery>, SafError> MemoryStoreAndForward::drain(std::string_view destination,
                                                                                   std::uint32_t limit) {
  std::lock_guard lock(mu_);
  if (poisoned_) return std::unexpected(SafError::lock_poisoned());
  PoisonGuard guard{poisoned_};
  auto& s = state_;
  sweep(s, clock_());
  std::vector<PendingDelivery> out;
  auto it = s.queues.find(destination);
  if (it != s.queues.end()) {
    auto& q = it->second;
    std::uint64_t taken = 0;
    while (out.size() < limit && !q.empty()) {
      taken += q.front().envelope_bytes.size();
      out.push_back(std::move(q.front()));
      q.pop_front();
    }
    s.total_bytes = sat_sub(s.total_bytes, taken);
    if (q.empty()) s.queues.erase(it);
  }
  guard.done = true;
  return out;
}

std::uint32_t MemoryStoreAndForward::pending_count(std::string_view destination) {
  std::lock_guard lock(mu_);
  if (poisoned_) return 0;
  auto it = state_.queues.find(destination);
  if (it == state_.queues.end()) return 0;
  return static_cast<std::uint32_t>(std::min<std::size_t>(it->second.size(), std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t MemoryStoreAndForward::total_bytes() const {
  std::lock_guard lock(mu_);
  return state_.total_bytes;
}

}  // namespace dadur_edge::transport::store_and_forward
