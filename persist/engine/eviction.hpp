// Eviction of the federation blob cache: the ranking of candidates by decayed access count, one
// sweep down to the target share of the storage budget, and the background sweeper.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "persist/engine/blob_store.hpp"
#include "persist/engine/engine.hpp"

namespace dadur_persist::federation::replication::eviction {

inline constexpr std::int64_t CANDIDATE_LIMIT = 1000;
inline constexpr double HALF_LIFE_FLOOR = 2.220446049250313e-16;

// half_life_days when above 0, else the floor (0, negative, NaN).
double normalized_half_life(double half_life_days);
// (access_count + 1) * 2^(-age / (h * 86400)) with the age in whole seconds (truncated toward
// zero); a factor of exactly 1 for an age of 0 or less.
double eviction_score(const EvictionCandidate& c, const dadur_base::rfc3339::Instant& now, double half_life_days);
// Stable sort by score, ascending: the first element is the first victim.
void rank_candidates(std::vector<EvictionCandidate>& candidates, const dadur_base::rfc3339::Instant& now,
                     double half_life_days);
// budget * fraction clamped to [0, budget], truncated; 0 for a product <= 0 or NaN.
std::uint64_t eviction_target(std::uint64_t budget, double fraction);

struct SweepReport {
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t rows_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
  bool operator==(const SweepReport&) const = default;
};

// The shutdown signal of one sweeper: notify-one, a signal given while nobody waits is kept.
class Notifier;

class EvictionSweeper {
 public:
  EvictionSweeper(std::future<void> join, std::shared_ptr<Notifier> notifier)
      : join_(std::move(join)), notifier_(std::move(notifier)) {}
  // Signals the task once and hands back its join handle without waiting for it.
  std::future<void> stop() &&;

 private:
  std::future<void> join_;
  std::shared_ptr<Notifier> notifier_;
};

// One sweep of `engine`; a report of zeros without replication settings or with an unlimited
// budget.
dadur_persist::engine::Task<std::expected<SweepReport, blobs::BlobError>> sweep_evictions_once(
    const dadur_persist::engine::Engine& engine);

// Starts the background task on `executor` with a clone of the engine; none without replication
// settings or with an unlimited budget. The interval is at least one second.
std::optional<EvictionSweeper> spawn_sweeper(const dadur_persist::engine::Engine& engine,
                                             boost::asio::any_io_executor executor);

}  // namespace dadur_persist::federation::replication::eviction
