// The key names whose text the named-entity stage of the walker would handle.
#pragma once

#include <string_view>
#include <unordered_set>

namespace dadur_persist::pipeline::scrub::fields {

using KeySet = std::unordered_set<std::string_view>;

// A process-wide set of 42 key names, built on first use (concurrent first users wait for the
// one build) and never changed.
struct ScrubFieldsCell {
  const KeySet& get() const;
};
inline constexpr ScrubFieldsCell SCRUB_FIELDS_CELL{};

}  // namespace dadur_persist::pipeline::scrub::fields
