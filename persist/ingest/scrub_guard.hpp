// What a scrubber may change in a batch, and how ingest holds it to that.
//
// Pre-scrub hash k, scrub envelope k and event row k all belong to the component at position k
// (traces in order, components in order), and a trace's signatures and row fields are bound to
// everything but the content. A scrubber may therefore rewrite each component's `data` and the
// batch's correlation metadata (deployment and user context, never stored), and nothing else:
// not the number or order of traces and components, nor any id, key, signature, cohort field,
// time, level, version or component type.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "persist/ingest/error.hpp"
#include "persist/schema/envelope.hpp"

namespace dadur_persist::ingest {

// The kind of the PipelineInvariant error raised when positions no longer line up.
inline constexpr std::string_view INVARIANT_POSITIONS = "component_positions";

inline const schema::CompleteTrace& trace_of(const schema::BatchEvent& event) {
  return std::get<schema::CompleteTraceEvent>(event).trace;
}

// "sha256:" and the 64 lowercase hex digits of the SHA-256 of `canonical_bytes`.
std::string pre_scrub_hash(dadur_base::ByteView canonical_bytes);

// The number of components of each trace, in batch order.
std::vector<std::size_t> component_counts(const schema::BatchEnvelope& batch);

// PipelineInvariant (INVARIANT_POSITIONS) when the batch no longer has `counts` traces with
// those numbers of components.
std::expected<void, IngestError> check_component_positions(const schema::BatchEnvelope& batch,
                                                           std::span<const std::size_t> counts);

// The first field that `after` changed outside the scrubbable content of `before`, named as a
// path: the batch's "trace_schema_version", "trace_level" and "events[] count" (the number of
// traces) first, then its other fields, then each trace's ("events[1].trace.trace_id",
// "events[0].trace.components" for their number, "events[0].trace.components[2].event_type",
// ...); nothing when only scrubbable content differs.
std::optional<std::string> change_outside_scrubbable_content(const schema::BatchEnvelope& before,
                                                             const schema::BatchEnvelope& after);

}  // namespace dadur_persist::ingest
