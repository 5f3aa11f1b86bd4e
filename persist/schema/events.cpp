#include "persist/schema/events.hpp"

#include "persist/schema/codecs.hpp"

namespace dadur_persist::schema::events {
namespace {

template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

template <>
std::optional<ComponentType> from_wire_str<ComponentType>(std::string_view text) {
  return lookup<ComponentType>(COMPONENT_TYPE_NAMES, text);
}

template <>
std::optional<ReasoningEventType> from_wire_str<ReasoningEventType>(std::string_view text) {
  return lookup<ReasoningEventType>(REASONING_EVENT_TYPE_NAMES, text);
}

template <>
std::optional<LlmCallStatus> from_wire_str<LlmCallStatus>(std::string_view text) {
  return lookup<LlmCallStatus>(LLM_CALL_STATUS_NAMES, text);
}

std::expected<LlmCallSummary, dadur_base::json::Error> LlmCallSummary::from_value(const dadur_base::json::Value& data) {
  return dadur_base::json::from_value<LlmCallSummary>(data);
}

}  // namespace dadur_persist::schema::events
