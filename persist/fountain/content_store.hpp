// What the aggregation tiers need of the fountain content store: reading one aggregation record
// and the two symbol evictions. Both SQL back ends provide these operations with the same inputs,
// results and errors; they block the calling thread like every store operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "persist/fountain/aggregation.hpp"
#include "persist/fountain/types.hpp"
#include "persist/store/error.hpp"

namespace dadur_persist::fountain::content_store {

class FountainContentStore {
 public:
  virtual ~FountainContentStore() = default;

  // The content_aggregation row of the composite, or nothing.
  virtual store::Result<std::optional<aggregation::AggregationRecordV1>> get_aggregation(
      std::string_view aggregate_content_id) const = 0;

  // Keeps the tier's quota of the content unit's symbols (lowest retention_priority, then lowest
  // symbol_id) and deletes the rest; 0 and no change without a manifest for the pair. Returns the
  // number of symbol rows deleted.
  virtual store::Result<std::uint64_t> evict_fountain_content_to_tier(std::string_view content_id,
                                                                      std::string_view corpus_kind,
                                                                      types::FountainTier tier) const = 0;

  // Deletes every symbol of the content unit, keeping its manifest; 0 and no change without a
  // manifest for the pair. Returns the number of symbol rows deleted.
  virtual store::Result<std::uint64_t> evict_fountain_content_hard_delete(std::string_view content_id,
                                                                          std::string_view corpus_kind) const = 0;
};

}  // namespace dadur_persist::fountain::content_store
