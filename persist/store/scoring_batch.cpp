#include "persist/store/scoring_batch.hpp"

#include <algorithm>
#include <string_view>

#include "base/src/rfc3339.hpp"
#include "persist/vuv/caches.hpp"

namespace dadur_persist::store::scoring {

namespace {

std::int64_t now_ms() { return dadur_base::rfc3339::Instant::now().unix_millis(); }

}  // namespace

vuv::ScoringFactorAggregate zero_aggregate(const std::string& agent_id_hash, const vuv::TimeWindow& window) {
  vuv::ScoringFactorAggregate out;
  out.agent_id_hash = agent_id_hash;
  out.window = window;
  out.evaluated_at_unix_ms = now_ms();
  return out;
}

std::vector<vuv::ScoringFactorAggregate> assemble_rollup(
    std::map<std::string, vuv::ScoringFactorAggregate, std::less<>> found,
    const std::vector<std::string>& agent_id_hashes, const vuv::TimeWindow& window) {
  std::vector<vuv::ScoringFactorAggregate> out;
  out.reserve(agent_id_hashes.size());
  for (const auto& agent : agent_id_hashes) {
    auto it = found.find(agent);
    if (it == found.end()) it = found.emplace(agent, zero_aggregate(agent, window)).first;
    out.push_back(it->second);
  }
  return out;
}

std::int64_t bucket_seconds(const vuv::TimeWindow& window) {
  // Whole seconds of until - since, truncated toward zero.
  std::int64_t d = window.until.unix_seconds - window.since.unix_seconds;
  if (d > 0 && window.until.nanos < window.since.nanos) --d;
  if (d < 0 && window.until.nanos > window.since.nanos) ++d;
  return std::max<std::int64_t>(60, std::max<std::int64_t>(1, d) / 24);
}

std::optional<double> drift_factor(const std::vector<vuv::TemporalDriftRow>& rows) {
  for (const auto& row : rows) {
    if (row.deviation_metric == vuv::DeviationMetric::CsdmaPlausibility) return row.significance;
  }
  return std::nullopt;
}

vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> run_batch(const Components& components,
                                                                    const std::vector<std::string>& agent_id_hashes,
                                                                    const vuv::TimeWindow& window,
                                                                    const std::optional<vuv::TimeWindow>& baseline,
                                                                    const scope::CallerScope& scope,
                                                                    const BatchSteps& steps) {
  using Rows = std::vector<vuv::ScoringFactorAggregate>;
  if (agent_id_hashes.empty()) return Rows{};
  auto watermark = steps.ingest_watermark();
  if (!watermark) return std::unexpected(watermark.error());

  const std::shared_ptr<vuv::ScoringFactorsCache> cache = components.scoring_factors_cache.read();
  std::optional<cache::CacheKey> key;
  if (cache) {
    key = vuv::aggregates::scoring::scoring_factors_cache_key(agent_id_hashes, window, baseline, scope.admission(),
                                                              *watermark, cache->bucket());
    if (auto hit = cache->try_get(*key)) {
      Rows copy = *hit;
      for (auto& row : copy) row.cache_hit = true;
      return vuv::aggregates::scoring::reorder_scoring_to_input(std::move(copy), agent_id_hashes);
    }
  }

  bool rollup = agent_id_hashes.size() >= 2 && !baseline && scope.is_anonymous();
  if (rollup) {
    auto present = steps.rollup_present();
    if (!present) return std::unexpected(present.error());
    rollup = *present;
  }
  Rows rows;
  if (rollup) {
    auto read = steps.rollup_batch();
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  } else {
    // Each agent is computed once; a repeated id gets a copy of its first position's row.
    rows.reserve(agent_id_hashes.size());
    std::map<std::string_view, std::size_t> first;
    for (const auto& agent : agent_id_hashes) {
      if (auto seen = first.find(agent); seen != first.end()) {
        rows.push_back(rows[seen->second]);
        continue;
      }
      auto one = steps.uncached(agent);
      if (!one) return std::unexpected(one.error());
      first.emplace(agent, rows.size());
      rows.push_back(std::move(*one));
    }
  }
  if (cache) cache->store(*key, rows, vuv::aggregates::scoring::scoring_batch_size_estimate(rows));
  return rows;
}

vuv::ReadResult<vuv::ScoringFactorAggregate> single_of(vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> batch) {
  if (!batch) return std::unexpected(batch.error());
  if (batch->empty()) return std::unexpected(vuv::Error::backend("aggregate_scoring_factors: the batch gave no row"));
  return std::move(batch->front());
}

vuv::ReadResult<vuv::StreamSummary> stream_of(vuv::ReadResult<std::vector<vuv::ScoringFactorAggregate>> batch,
                                              const std::function<void(const vuv::ScoringFactorAggregate&)>& on_row) {
  if (!batch) return std::unexpected(batch.error());
  vuv::StreamSummary summary;
  if (!batch->empty()) {
    summary.cache_hit = batch->front().cache_hit;
    summary.evaluated_at_unix_ms = batch->front().evaluated_at_unix_ms;
  }
  for (auto& row : *batch) {
    if (row.trace_count == 0) {
      ++summary.skipped;
      continue;
    }
    if (on_row) on_row(row);
    ++summary.emitted;
  }
  return summary;
}

}  // namespace dadur_persist::store::scoring
