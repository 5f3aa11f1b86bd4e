// The structure walker: visits every string value of a trace (a JSON value), scrubs it with the
// string scrubber and rebuilds the value, counting what it did. Object keys, numbers, booleans
// and null are never changed. Values deeper than 30 levels are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/json/value.hpp"
#include "persist/pipeline/scrub/error.hpp"
#include "persist/pipeline/scrub/fields.hpp"
#include "persist/pipeline/scrub/regex.hpp"

namespace dadur_persist::pipeline::scrub::walker {

using dadur_base::json::Value;
using fields::KeySet;
using regex::ScrubStats;

// The deepest level a walk accepts; the top-level value is at depth 0.
inline constexpr std::uint64_t MAX_DEPTH = 30;

// The results of a named-entity model, one per collected text, taken in collection order. An
// absent entry, or running past the end, keeps the string as it was.
class NerResultCursor {
 public:
  explicit NerResultCursor(std::span<const std::optional<std::string>> results) : results_(results) {}
  const std::optional<std::string>* next() { return next_ < results_.size() ? &results_[next_++] : nullptr; }

 private:
  std::span<const std::optional<std::string>> results_;
  std::size_t next_ = 0;
};

// Walks one trace at depth 0. Without `use_ner` this is walk_regex_only. With it, the texts a
// named-entity model would see are collected first; there is no such model, so any collected
// text fails with NerNotConfigured, and otherwise the value is rebuilt by inject_walk.
std::expected<Value, ScrubError> walk(Value value, const KeySet& keys, ScrubStats& stats, bool use_ner);

// walk over each value in order with shared statistics; the first failure ends it. With
// `use_ner`, every value is looked through for model texts before any is rebuilt.
std::expected<std::vector<Value>, ScrubError> walk_batch(std::vector<Value> values, const KeySet& keys,
                                                         ScrubStats& stats, bool use_ner);

// Scrubs every string that is not empty or white space only, counting in fields_modified the
// strings that changed; raises walker_max_depth to every depth visited.
std::expected<Value, ScrubError> walk_regex_only(Value value, ScrubStats& stats, std::uint64_t depth);

// Appends to `inputs` the strings a named-entity model would redact: in scope, not blank, not
// token-like. An object in scope puts all its values in scope; otherwise a value is in scope
// when its key is in `keys`. An array passes its own scope to its elements.
std::expected<void, ScrubError> collect_ner_inputs(const Value& value, const KeySet& keys, bool in_scope,
                                                   std::vector<std::string>& inputs, std::uint64_t depth);

// Rebuilds `value` taking one model result per string that collect_ner_inputs would collect,
// then scrubs every non-blank string; every string visited counts in fields_modified.
std::expected<Value, ScrubError> inject_walk(Value value, const KeySet& keys, bool in_scope, ScrubStats& stats,
                                             NerResultCursor& results, std::uint64_t depth);

// Whether a text is token-like (never sent to a named-entity model): at most 24 bytes, all
// ASCII, no capital A-Z, no ASCII white space (tab, line feed, form feed, carriage return,
// space).
bool is_token_like(std::string_view text);

}  // namespace dadur_persist::pipeline::scrub::walker
