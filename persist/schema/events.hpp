// The vocabularies of a trace's component events and the model-call summary that travels in
// the data of an LLM_CALL component.
//
// ComponentType and ReasoningEventType are open: a name outside the vocabulary reads as the
// catch-all (Unknown, written "unknown" / "UNKNOWN"). LlmCallStatus is closed: an unknown name
// fails the read. Every value travels as its exact, case-sensitive wire name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/error.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_base::json {
class Value;
}

namespace dadur_persist::schema::events {

enum class ComponentType : std::uint8_t {
  Observation,
  Context,
  Rationale,
  Conscience,
  Action,
  VerbSecondPass,
  LlmCall,
  DeferralRouted,
  Unknown,  // catch-all
};

enum class ReasoningEventType : std::uint8_t {
  ThoughtStart,
  SnapshotAndContext,
  DmaResults,
  IdmaResult,
  AspdmaResult,
  TsaspdmaResult,
  VerbSecondPassResult,
  ConscienceResult,
  ActionResult,
  LlmCall,
  RoundComplete,
  Unknown,  // catch-all
};

enum class LlmCallStatus : std::uint8_t {
  Ok,
  Timeout,
  RateLimited,
  ModelNotAvailable,
  InstructorRetry,
  OtherError,
};

// Wire names in declaration order.
inline constexpr std::array<std::string_view, 9> COMPONENT_TYPE_NAMES = {
    "observation", "context", "rationale", "conscience", "action",
    "verb_second_pass", "llm_call", "deferral_routed", "unknown"};
inline constexpr std::array<std::string_view, 12> REASONING_EVENT_TYPE_NAMES = {
    "THOUGHT_START", "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS", "IDMA_RESULT",
    "ASPDMA_RESULT", "TSASPDMA_RESULT", "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT",
    "ACTION_RESULT", "LLM_CALL", "ROUND_COMPLETE", "UNKNOWN"};
inline constexpr std::array<std::string_view, 6> LLM_CALL_STATUS_NAMES = {
    "ok", "timeout", "rate_limited", "model_not_available", "instructor_retry", "other_error"};

constexpr std::string_view wire_str(ComponentType v) { return COMPONENT_TYPE_NAMES[static_cast<std::size_t>(v)]; }
constexpr std::string_view wire_str(ReasoningEventType v) {
  return REASONING_EVENT_TYPE_NAMES[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_str(LlmCallStatus v) { return LLM_CALL_STATUS_NAMES[static_cast<std::size_t>(v)]; }

// The strict lookup of stored text: `from_wire_str<ReasoningEventType>(text)` gives the value
// whose wire name equals the text exactly ("UNKNOWN" included), or nothing; it never falls
// back to the catch-all.
template <typename E>
std::optional<E> from_wire_str(std::string_view text);
template <>
std::optional<ComponentType> from_wire_str<ComponentType>(std::string_view text);
template <>
std::optional<ReasoningEventType> from_wire_str<ReasoningEventType>(std::string_view text);
template <>
std::optional<LlmCallStatus> from_wire_str<LlmCallStatus>(std::string_view text);

// One model call, read from the data object of an LLM_CALL component. Only read, never written.
struct LlmCallSummary {
  std::string handler_name;
  std::string service_name;
  // The relaxed date-time reading; the offset is kept beside the UTC instant.
  std::optional<dadur_base::rfc3339::DateTime> timestamp;
  double duration_ms = 0;
  LlmCallStatus status = LlmCallStatus::Ok;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::uint32_t attempt_index = 0;
  std::optional<ReasoningEventType> parent_event_type;
  std::optional<std::uint32_t> parent_attempt_index;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;

  // Reads the summary from a component's data object (or its 22-element array form), members
  // in the object's key order; the error is the JSON reader's (without position).
  static std::expected<LlmCallSummary, dadur_base::json::Error> from_value(const dadur_base::json::Value& data);

};

}  // namespace dadur_persist::schema::events

namespace dadur_persist::schema {
using events::ComponentType;
using events::LlmCallStatus;
using events::LlmCallSummary;
using events::ReasoningEventType;
}  // namespace dadur_persist::schema
