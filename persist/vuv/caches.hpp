// The back end's two result caches, one for repository statistics and one for scoring-factor
// batches, each created empty with the default limits (1024 entries, 64 MiB, 30 s, 3600 s
// buckets) when the back end is built.
#pragma once

#include <memory>
#include <vector>

#include "persist/cache/cache.hpp"
#include "persist/store/components.hpp"
#include "persist/vuv/aggregates/repository.hpp"
#include "persist/vuv/aggregates/scoring.hpp"

namespace dadur_persist::vuv {

using RepositoryStatisticsCache = cache::Cache<RepositoryStatistics>;
using ScoringFactorsCache = cache::Cache<std::vector<ScoringFactorAggregate>>;

// Puts two new empty caches into the slots.
void install_result_caches(store::Components& components);

}  // namespace dadur_persist::vuv
