#include "persist/pipeline/extract/static_extract.hpp"

#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

namespace dadur_persist::pipeline::extract::static_extract {
namespace {

using dadur_base::json::Value;
using features::Features;
using features::Instant;

// A count that fits the 32-bit weight; larger counts leave the weight as it was.
std::optional<std::uint32_t> weight(std::uint64_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

const Value* lookup(const Value& data, std::string_view key) { return data.find(key); }

std::optional<std::size_t> array_length(const Value& data, std::string_view key) {
  const auto* v = lookup(data, key);
  const auto* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  return a->size();
}

void set_weight(std::optional<std::uint32_t>& field, std::optional<std::size_t> n) {
  if (!n) return;
  if (auto w = weight(*n)) field = w;
}

// "context_tokens", then "total_tokens", then a quarter of the length of "gathered_context".
// The first key that holds an integer decides: a negative one leaves the weight as it was.
void context_tokens(const Value& data, std::optional<std::uint32_t>& field) {
  for (std::string_view key : {"context_tokens", "total_tokens"}) {
    const auto* v = lookup(data, key);
    const auto* number = v ? v->as_number() : nullptr;
    auto n = number ? number->as_i64() : std::nullopt;
    if (!n) continue;
    if (*n >= 0) set_weight(field, static_cast<std::uint64_t>(*n));
    return;
  }
  const auto* gathered = lookup(data, "gathered_context");
  if (const auto* text = gathered ? gathered->as_string_ptr() : nullptr) set_weight(field, text->size() / 4);
}

std::optional<std::size_t> first_array_length(const Value& data, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto n = array_length(data, key)) return n;
  return std::nullopt;
}

void conscience_checks(const Value& data, std::optional<std::uint32_t>& field) {
  if (auto n = first_array_length(data, {"checks", "ethical_checks", "check_results"})) {
    set_weight(field, n);
    return;
  }
  std::uint32_t present = 0;
  for (std::string_view key : {"entropy_passed", "coherence_passed", "optimization_veto_passed",
                               "epistemic_humility_passed", "integrity_check_passed"})
    if (lookup(data, key) != nullptr) ++present;
  if (present > 0) field = present;
}

std::optional<Instant>* step_timestamp(features::StepTimestamps& steps, std::string_view event_type) {
  if (event_type == "THOUGHT_START") return &steps.thought_start;
  if (event_type == "SNAPSHOT_AND_CONTEXT") return &steps.snapshot;
  if (event_type == "DMA_RESULTS") return &steps.dma_results;
  if (event_type == "ASPDMA_RESULT") return &steps.aspdma;
  if (event_type == "IDMA_RESULT") return &steps.idma;
  if (event_type == "TSASPDMA_RESULT") return &steps.tsaspdma;
  if (event_type == "CONSCIENCE_RESULT") return &steps.conscience;
  if (event_type == "ACTION_RESULT") return &steps.action_result;
  return nullptr;
}

std::optional<std::string_view> blob_key(std::string_view event_type) {
  for (auto [type, key] : FULL_BLOB_EVENT_TYPES)
    if (type == event_type) return key;
  return std::nullopt;
}

}  // namespace

Features extract_features(const Value& trace, features::DeclaredCohortAxes declared) {
  Features f;
  const auto* components_value = trace.find("components");
  const auto* components = components_value ? components_value->as_array() : nullptr;
  static const dadur_base::json::Array kNoComponents;
  for (const auto& component : components ? *components : kNoComponents) {
    const auto* type_value = component.find("event_type");
    std::string_view event_type = type_value && type_value->is_string() ? *type_value->as_string() : "";
    const auto* data_member = component.find("data");
    const Value& data = data_member ? *data_member : component;

    if (const auto* ts = component.find("timestamp"); ts && ts->is_string()) {
      if (auto* field = step_timestamp(f.step_timestamps, event_type)) {
        if (auto parsed = dadur_base::rfc3339::parse_strict(*ts->as_string())) *field = parsed->instant;
      }
    }

    auto& w = f.observation_weights;
    if (event_type == "SNAPSHOT_AND_CONTEXT") {
      set_weight(w.memory_count, array_length(data, "relevant_memories"));
      context_tokens(data, w.context_tokens);
      set_weight(w.conversation_turns, array_length(data, "conversation_history"));
    } else if (event_type == "ASPDMA_RESULT") {
      set_weight(w.alternatives_considered, first_array_length(data, {"action_options", "evaluated_actions", "alternatives"}));
    } else if (event_type == "CONSCIENCE_RESULT") {
      conscience_checks(data, w.conscience_checks_count);
    }

    if (const auto* models = lookup(data, "models_used"); models && models->is_array()) {
      for (const auto& name : *models->as_array())
        if (const auto* text = name.as_string_ptr()) f.models_used.push_back(*text);
    }

    if (auto key = blob_key(event_type); key && !f.component_blobs.contains(*key))
      f.component_blobs.set(std::string(*key), data);
  }

  f.total_tokens = f.observation_weights.context_tokens.value_or(0);
  f.cost_estimate = 0.0;
  f.model_class = f.models_used.empty() ? features::ModelClass::unknown() : features::ModelClass::named_model(f.models_used.front());
  f.declared = std::move(declared);
  return f;
}

}  // namespace dadur_persist::pipeline::extract::static_extract
