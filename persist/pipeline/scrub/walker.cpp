#include "persist/pipeline/scrub/walker.hpp"

#include <utility>

namespace dadur_persist::pipeline::scrub::walker {
namespace {

std::expected<void, ScrubError> enter(ScrubStats& stats, std::uint64_t depth) {
  if (depth > MAX_DEPTH) return std::unexpected(ScrubError::DepthLimitExceeded{depth});
  if (stats.walker_max_depth < depth) stats.walker_max_depth = depth;
  return {};
}

// The in-place forms of the walks; the public ones take the value over and hand it back.
std::expected<void, ScrubError> regex_only(Value& value, ScrubStats& stats, std::uint64_t depth) {
  if (auto entered = enter(stats, depth); !entered) return entered;
  if (auto* text = value.as_string_ptr()) {
    if (!regex::is_blank(*text) && regex::scrub_string_in_place(*text, stats)) ++stats.fields_modified;
  } else if (auto* array = value.as_array()) {
    for (auto& element : *array)
      if (auto r = regex_only(element, stats, depth + 1); !r) return r;
  } else if (auto* object = value.as_object()) {
    for (auto& member : *object)
      if (auto r = regex_only(member.value, stats, depth + 1); !r) return r;
  }
  return {};
}

bool wants_model(std::string_view text, bool in_scope) {
  return in_scope && !regex::is_blank(text) && !is_token_like(text);
}

bool member_in_scope(bool object_in_scope, const KeySet& keys, std::string_view key) {
  return object_in_scope || (!keys.empty() && keys.contains(key));
}

std::expected<void, ScrubError> inject(Value& value, const KeySet& keys, bool in_scope, ScrubStats& stats,
                                       NerResultCursor& results, std::uint64_t depth) {
  if (auto entered = enter(stats, depth); !entered) return entered;
  if (auto* text = value.as_string_ptr()) {
    if (wants_model(*text, in_scope)) {
      if (const auto* result = results.next(); result != nullptr && result->has_value()) *text = **result;
    }
    if (!regex::is_blank(*text)) regex::scrub_string_in_place(*text, stats);
    ++stats.fields_modified;
  } else if (auto* array = value.as_array()) {
    for (auto& element : *array)
      if (auto r = inject(element, keys, in_scope, stats, results, depth + 1); !r) return r;
  } else if (auto* object = value.as_object()) {
    for (auto& member : *object)
      if (auto r = inject(member.value, keys, member_in_scope(in_scope, keys, member.key), stats, results, depth + 1);
          !r)
        return r;
  }
  return {};
}

}  // namespace

bool is_token_like(std::string_view text) {
  if (text.size() > 24) return false;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || (b >= 'A' && b <= 'Z') || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ')
      return false;
  }
  return true;
}

std::expected<Value, ScrubError> walk_regex_only(Value value, ScrubStats& stats, std::uint64_t depth) {
  if (auto r = regex_only(value, stats, depth); !r) return std::unexpected(std::move(r).error());
  return value;
}

std::expected<void, ScrubError> collect_ner_inputs(const Value& value, const KeySet& keys, bool in_scope,
                                                   std::vector<std::string>& inputs, std::uint64_t depth) {
  if (depth > MAX_DEPTH) return std::unexpected(ScrubError::DepthLimitExceeded{depth});
  if (const auto* text = value.as_string_ptr()) {
    if (wants_model(*text, in_scope)) inputs.push_back(*text);
  } else if (const auto* array = value.as_array()) {
    for (const auto& element : *array)
      if (auto r = collect_ner_inputs(element, keys, in_scope, inputs, depth + 1); !r) return r;
  } else if (const auto* object = value.as_object()) {
    for (const auto& member : *object)
      if (auto r = collect_ner_inputs(member.value, keys, member_in_scope(in_scope, keys, member.key), inputs,
                                      depth + 1);
          !r)
        return r;
  }
  return {};
}

std::expected<Value, ScrubError> inject_walk(Value value, const KeySet& keys, bool in_scope, ScrubStats& stats,
                                             NerResultCursor& results, std::uint64_t depth) {
  if (auto r = inject(value, keys, in_scope, stats, results, depth); !r) return std::unexpected(std::move(r).error());
  return value;
}

std::expected<Value, ScrubError> walk(Value value, const KeySet& keys, ScrubStats& stats, bool use_ner) {
  if (!use_ner) return walk_regex_only(std::move(value), stats, 0);
  std::vector<std::string> inputs;
  if (auto r = collect_ner_inputs(value, keys, false, inputs, 0); !r) return std::unexpected(std::move(r).error());
  if (!inputs.empty()) return std::unexpected(ScrubError::NerNotConfigured{});
  NerResultCursor none({});
  return inject_walk(std::move(value), keys, false, stats, none, 0);
}

std::expected<std::vector<Value>, ScrubError> walk_batch(std::vector<Value> values, const KeySet& keys,
                                                         ScrubStats& stats, bool use_ner) {
  if (!use_ner) {
    for (auto& value : values)
      if (auto r = regex_only(value, stats, 0); !r) return std::unexpected(std::move(r).error());
    return values;
  }
  // Every trace is looked through before any is rebuilt: a text for the model in any of them
  // refuses the whole batch.
  std::vector<std::string> inputs;
  for (const auto& value : values)
    if (auto r = collect_ner_inputs(value, keys, false, inputs, 0); !r) return std::unexpected(std::move(r).error());
  if (!inputs.empty()) return std::unexpected(ScrubError::NerNotConfigured{});
  NerResultCursor none({});
  for (auto& value : values)
    if (auto r = inject(value, keys, false, stats, none, 0); !r) return std::unexpected(std::move(r).error());
  return values;
}

}  // namespace dadur_persist::pipeline::scrub::walker
