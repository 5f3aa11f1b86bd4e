// The replication and cache settings and the disk-pressure reading that the engine consults:
// the eviction budget and half-life, the disk-pressure monitor's settings, its published
// snapshot and the single-value channel it is published on (the monitor itself is
// replication/disk_pressure). A publisher holds a DiskPressureChannel and calls publish(); each
// reader holds a DiskPressureWatch from subscribe().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace dadur_persist::federation::replication {

inline constexpr std::uint64_t UNLIMITED_BUDGET = std::numeric_limits<std::uint64_t>::max();

struct ReplicationConfig {
  std::chrono::nanoseconds sweeper_interval = std::chrono::seconds(60);
  // Bytes of federation_blobs the cache may hold; the maximum value means unlimited.
  std::uint64_t storage_budget_bytes = UNLIMITED_BUDGET;
  // The share of the budget a sweep evicts down to.
  double evict_target_fraction = 0.92;
  // Reads lose half their weight in the eviction ranking per this many days.
  double half_life_days = 30.0;
  // The trust-score admission threshold in [0, 1]; 0 admits everything.
  double trust_threshold = 0.0;
};

namespace disk_pressure {

enum class Tier : std::uint8_t { Normal, Warn, Crit, Stop, HostAtRisk };

// "normal", "warn", "crit", "stop", "host_at_risk".
std::string_view tier_name(Tier tier);

struct DiskPressureSnapshot {
  std::uint64_t free_bytes = std::numeric_limits<std::uint64_t>::max();
  Tier tier = Tier::Normal;
  bool refuses_proxy_writes = false;
  bool refuses_proxy_serves = false;
  bool force_evicts_proxy = false;

  // The snapshot a poll publishes for a tier: proxy writes and serves refused in stop and
  // host_at_risk, proxied content force-evicted from crit up.
  static DiskPressureSnapshot for_tier(Tier tier, std::uint64_t free_bytes);
  bool operator==(const DiskPressureSnapshot&) const = default;
};

// What a rise to a tier reports (the refusals and evictions follow from the tier itself).
enum class PressureAction : std::uint8_t { LogOnly, RejectProxyWrites, RejectProxyAll, ForceEvictProxy, All };

// "LogOnly", "RejectProxyWrites", "RejectProxyAll", "ForceEvictProxy", "All".
std::string_view action_name(PressureAction action);

struct DiskPressureConfig {
  // The path whose file system is measured.
  std::string monitor_path;
  // The wait between two polls of the loop (the loop waits at least 5 s).
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(30);
  // Free bytes at or below which each tier holds.
  std::uint64_t warn_free_bytes = 2ULL << 30;
  std::uint64_t crit_free_bytes = 1ULL << 30;
  std::uint64_t stop_free_bytes = 500ULL << 20;
  std::uint64_t host_at_risk_bytes = 200ULL << 20;
  PressureAction warn_action = PressureAction::LogOnly;
  PressureAction crit_action = PressureAction::ForceEvictProxy;
  PressureAction stop_action = PressureAction::RejectProxyAll;
  PressureAction host_at_risk_action = PressureAction::All;
  // Whether a key belongs to one of the node's families; none in the default configuration.
  std::function<bool(std::string_view key_id)> family_membership;
};

// The single-value broadcast channel the monitor publishes on: the latest snapshot, a version
// that grows with every publish, and the count of live subscriptions.
class DiskPressureChannel : public std::enable_shared_from_this<DiskPressureChannel> {
 public:
  static std::shared_ptr<DiskPressureChannel> create(DiskPressureSnapshot initial = {});

  void publish(const DiskPressureSnapshot& snapshot);
  DiskPressureSnapshot current() const;
  std::uint64_t version() const;
  std::size_t subscriber_count() const;

  // Blocks the publishing side until no subscription is left (or the timeout passes); true
  // when none is left.
  bool wait_for_no_subscribers(std::chrono::milliseconds timeout) const;

 private:
  friend class DiskPressureWatch;
  DiskPressureChannel() = default;
  void add_subscriber();
  void remove_subscriber();

  mutable std::shared_mutex lock_;
  DiskPressureSnapshot value_;
  std::uint64_t version_ = 0;
  mutable std::mutex count_lock_;
  mutable std::condition_variable no_subscribers_;
  std::size_t subscribers_ = 0;
};

// One subscription: the channel and the version this subscriber last saw. Moving keeps the
// subscription; destroying it ends it.
class DiskPressureWatch {
 public:
  explicit DiskPressureWatch(std::shared_ptr<DiskPressureChannel> channel);
  DiskPressureWatch(const DiskPressureWatch& other);
  DiskPressureWatch(DiskPressureWatch&& other) noexcept = default;
  // Assignment ends the old subscription first.
  DiskPressureWatch& operator=(DiskPressureWatch other) noexcept {
    std::swap(channel_, other.channel_);
    std::swap(seen_version_, other.seen_version_);
    return *this;
  }
  ~DiskPressureWatch();

  // A copy of the current snapshot, read under the channel's read lock; the last-seen version
  // is not advanced.
  DiskPressureSnapshot borrow() const { return channel_->current(); }
  std::uint64_t seen_version() const { return seen_version_; }
  const std::shared_ptr<DiskPressureChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<DiskPressureChannel> channel_;
  std::uint64_t seen_version_ = 0;
};

inline DiskPressureWatch subscribe(const std::shared_ptr<DiskPressureChannel>& channel) {
  return DiskPressureWatch(channel);
}

}  // namespace disk_pressure

using disk_pressure::DiskPressureConfig;
using disk_pressure::DiskPressureSnapshot;

}  // namespace dadur_persist::federation::replication
