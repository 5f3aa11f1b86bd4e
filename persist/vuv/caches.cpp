#include "persist/vuv/caches.hpp"

namespace dadur_persist::vuv {

void install_result_caches(store::Components& components) {
  components.repository_statistics_cache.replace(std::make_shared<RepositoryStatisticsCache>());
  components.scoring_factors_cache.replace(std::make_shared<ScoringFactorsCache>());
}

}  // namespace dadur_persist::vuv
