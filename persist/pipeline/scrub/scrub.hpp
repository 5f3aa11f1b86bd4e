// Trace scrubbing: a trace (a JSON value) scrubbed at its trace level by the structure walker,
// then checked for year residue and operator leak probes. The capture core's Python functions
// of the same names call these.
#pragma once

#include <expected>
#include <vector>

#include "base/src/json/value.hpp"
#include "persist/pipeline/scrub/error.hpp"
#include "persist/pipeline/scrub/regex.hpp"
#include "persist/schema/trace_level.hpp"

namespace dadur_persist::pipeline::scrub {

using dadur_persist::schema::TraceLevel;
using regex::ScrubStats;

struct ScrubbedTrace {
  dadur_base::json::Value trace;
  ScrubStats stats;
  TraceLevel level;
};

// generic: the trace unchanged with zero statistics. detailed: walked with the scrub fields and
// no model, then refused with YearResidue when historical-year matches remain and with
// ProbeMatched when a leak probe occurs. full_traces: NerNotConfigured.
std::expected<ScrubbedTrace, ScrubError> scrub_trace(dadur_base::json::Value trace, TraceLevel level);

// The same over several traces at one level, with one statistics record for the whole batch
// (every result carries the batch totals). An empty list gives an empty list at every level.
// The first failure discards every trace.
std::expected<std::vector<ScrubbedTrace>, ScrubError> scrub_traces_batch(std::vector<dadur_base::json::Value> traces,
                                                                         TraceLevel level);

// The number of historical-year matches left in the string values of a scrubbed trace.
std::uint64_t year_residue(const dadur_base::json::Value& trace);

}  // namespace dadur_persist::pipeline::scrub
