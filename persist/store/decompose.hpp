// Decomposition: one complete, verified trace becomes one trace-event row per component and one
// model-call row per LLM_CALL component. A pure function of the trace: no database, no state,
// no logging.
//
//   auto rows = DADUR_TRY(store::decompose::decompose(trace));
//   batch.append(std::move(rows));            // the rows of every trace of a batch, linked
//   DADUR_TRY(backend.insert_trace_batch(batch));
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persist/store/error.hpp"
#include "persist/store/types.hpp"

namespace dadur_persist::schema::trace {
struct CompleteTrace;
struct TraceComponent;
}  // namespace dadur_persist::schema::trace

namespace dadur_persist::store::decompose {

// The largest attempt index a component may carry.
inline constexpr std::uint32_t MAX_ATTEMPT_INDEX = 1024;

struct Decomposed {
  // One row per component, in component order.
  std::vector<TraceEventRow> events;
  // One row per LLM_CALL component, in component order.
  std::vector<TraceLlmCallRow> llm_calls;
  // For each model-call row, the position in `events` of the LLM_CALL event row its component
  // produced: the batch write stores a model-call row only when that event row is new.
  std::vector<std::size_t> llm_call_events;

  // Appends another trace's rows, keeping its model-call links pointing at its own event rows.
  void append(Decomposed other);
};

// The rows of one trace, or Error::Schema (a schema::Error) for the first component that breaks
// a rule; nothing of the rows built before it is returned.
Result<Decomposed> decompose(const schema::trace::CompleteTrace& trace);

// The value of `key` in the data of the first component whose data holds it as a JSON string
// (components holding it with another type are passed over); none when no component does.
std::optional<std::string> pluck_string_from_first(std::span<const schema::trace::TraceComponent> components,
                                                   std::string_view key);

}  // namespace dadur_persist::store::decompose
