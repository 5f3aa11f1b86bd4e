// The scoring-factor batch both back ends follow: an empty request answers at once; otherwise
// the ingest watermark, the cache key and look-up, the choice between the hourly roll-up (two or
// more agents, no baseline, an anonymous caller, the roll-up table present) and the per-agent
// computation, and the cache store. Every path answers one aggregate per requested position, a
// repeated id repeating its first position's aggregate. The single form and the stream reshape
// one batch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "persist/store/components.hpp"
#include "persist/vuv/vuv.hpp"

namespace dadur_persist::store::scoring {

// The dialect's steps.
struct BatchSteps {
  // The latest admitted ts of the requested agents in Unix milliseconds, 0 when none.
  std::function<vuv::ReadResult<std::int64_t>()> ingest_watermark;
  // Whether the roll-up table exists.
  std::function<vuv::ReadResult<bool>()> rollup_present;
  // Refreshes the roll-up and reads the requested agents from it, one aggregate per requested
  // position (an agent without roll-up rows gets a zero aggregate, a repeat its first's copy).
  std::function<vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>>()> rollup_batch;
  // The per-agent computation of one agent.
  std::function<vuv::ReadResult<vuv::ScoringFactorAggregate>(const std::string& agent)> uncached;
};

vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> run_batch(const Components& components,
                                                                    const std::vector<std::string>& agent_id_hashes,
                                                                    const vuv::TimeWindow& window,
                                                                    const std::optional<vuv::TimeWindow>& baseline,
                                                                    const scope::CallerScope& scope,
                                                                    const BatchSteps& steps);

// The batch over a read engine's own steps (its scoring_ingest_watermark_ms,
// factor_rollup_present, aggregate_scoring_factors_rollup_batch and
// aggregate_scoring_factors_uncached).
template <class Engine>
vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> batch_of(const Engine& engine, const Components& components,
                                                                   const std::vector<std::string>& agent_id_hashes,
                                                                   const vuv::TimeWindow& window,
                                                                   const std::optional<vuv::TimeWindow>& baseline,
                                                                   const scope::CallerScope& scope) {
  const BatchSteps steps{
      [&] { return engine.scoring_ingest_watermark_ms(agent_id_hashes, scope); },
      [&] { return engine.factor_rollup_present(); },
      [&] { return engine.aggregate_scoring_factors_rollup_batch(agent_id_hashes, window); },
      [&](const std::string& agent) { return engine.aggregate_scoring_factors_uncached(agent, window, baseline, scope); },
  };
  return run_batch(components, agent_id_hashes, window, baseline, scope, steps);
}

// The record of an agent without rows: every count 0, empty lists, the clock's time now.
vuv::ScoringFactorAggregate zero_aggregate(const std::string& agent_id_hash, const vuv::TimeWindow& window);

// The roll-up answer in request order, one aggregate per requested position: an agent's
// aggregate (a zero aggregate when it has no roll-up rows) at each position that names it.
std::vector<vuv::ScoringFactorAggregate> assemble_rollup(
    std::map<std::string, vuv::ScoringFactorAggregate, std::less<>> found,
    const std::vector<std::string>& agent_id_hashes, const vuv::TimeWindow& window);

// The coherence bucket length in seconds: max(60, max(1, whole seconds of the window) / 24).
std::int64_t bucket_seconds(const vuv::TimeWindow& window);

// The one row of a one-agent batch.
vuv::ReadResult<vuv::ScoringFactorAggregate> single_of(vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> batch);

// Hands each row whose trace_count is not 0 to `on_row`, in order, and sums up.
vuv::ReadResult<vuv::StreamSummary> stream_of(vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> batch,
                                              const std::function<void(const vuv::ScoringFactorAggregate&)>& on_row);

// The drift factor: the significance of the first csdma_plausibility row.
std::optional<double> drift_factor(const std::vector<vuv::TemporalDriftRow>& rows);

}  // namespace dadur_persist::store::scoring
