// Static feature extraction: the features of one trace read from its component data alone,
// with no model call and no database access.
#pragma once

#include "base/src/json/value.hpp"
#include "persist/pipeline/extract/features.hpp"

namespace dadur_persist::pipeline::extract::static_extract {

// The event types whose whole data goes into component_blobs, with their keys.
inline constexpr std::pair<std::string_view, std::string_view> FULL_BLOB_EVENT_TYPES[] = {
    {"DMA_RESULTS", "dma_results"},         {"IDMA_RESULT", "idma_result"},
    {"ASPDMA_RESULT", "aspdma_result"},     {"ACTION_RESULT", "action_result"},
    {"TSASPDMA_RESULT", "tsaspdma_result"}, {"CONSCIENCE_RESULT", "conscience_result"},
};

// Reads `trace` (a trace as a JSON value, with its "components") and returns its features,
// carrying `declared` unchanged. Never fails: missing keys and values of the wrong JSON type
// leave the corresponding feature absent.
features::Features extract_features(const dadur_base::json::Value& trace, features::DeclaredCohortAxes declared);

}  // namespace dadur_persist::pipeline::extract::static_extract
