#include "persist/vuv/aggregates/scoring.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/src/bytes.hpp"
#include "dadur-crypto/src/sha256.hpp"
#include "persist/vuv/aggregates/repository.hpp"

namespace dadur_persist::vuv::aggregates::scoring {

namespace {

void put_window(std::string& bytes, const TimeWindow& window) {
  const auto w = types::filter::canonical_window_bytes(window);
  bytes.append(reinterpret_cast<const char*>(w.data()), w.size());
}

}  // namespace

cache::CacheKey scoring_factors_cache_key(const std::vector<std::string>& agent_id_hashes, const TimeWindow& window,
                                          const std::optional<TimeWindow>& baseline_window,
                                          const std::optional<scope::CallerAdmission>& admission,
                                          std::int64_t ingest_watermark_ms, std::chrono::nanoseconds bucket) {
  std::string bytes("ScoringFactorsFilter:v1.0");
  bytes += '\0';
  cache::key::put_u64(bytes, agent_id_hashes.size());
  std::vector<std::string> sorted = agent_id_hashes;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& id : sorted) {
    cache::key::put_u64(bytes, id.size());
    bytes += id;
  }
  bytes.append("|w\0", 3);
  put_window(bytes, window);
  bytes.append("|b\0", 3);
  if (baseline_window) {
    bytes += '\x01';
    put_window(bytes, *baseline_window);
  } else {
    bytes += '\0';
  }
  bytes.append("|iw\0", 4);
  cache::key::put_i64(bytes, ingest_watermark_ms);
  const auto filter_digest = dadur_crypto::sha256(dadur_base::as_bytes(bytes));
  return cache::CacheKey::make(QUERY_NAME, filter_digest, repository::scope_digest_for(admission),
                               types::filter::unix_millis(window.since), types::filter::unix_millis(window.until),
                               bucket);
}

std::vector<ScoringFactorAggregate> reorder_scoring_to_input(std::vector<ScoringFactorAggregate> rows,
                                                             const std::vector<std::string>& agent_id_hashes) {
  // The first row of each agent answers every position that names it.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].agent_id_hash, i);
  std::vector<ScoringFactorAggregate> out;
  out.reserve(agent_id_hashes.size());
  for (const auto& id : agent_id_hashes) {
    auto it = index.find(id);
    if (it == index.end()) continue;
    out.push_back(rows[it->second]);
  }
  return out;
}

std::uint64_t scoring_batch_size_estimate(const std::vector<ScoringFactorAggregate>& rows) {
  std::uint64_t size = 24;
  for (const auto& row : rows) {
    size += 200 + row.agent_id_hash.size() + 144 * row.recovery_events.size() + 40 * row.coherence_decay_series.size();
  }
  return size;
}

}  // namespace dadur_persist::vuv::aggregates::scoring
