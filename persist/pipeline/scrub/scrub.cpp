#include "persist/pipeline/scrub/scrub.hpp"

#include <utility>

#include "persist/pipeline/scrub/fields.hpp"
#include "persist/pipeline/scrub/walker.hpp"

namespace dadur_persist::pipeline::scrub {

std::uint64_t year_residue(const dadur_base::json::Value& trace) {
  std::uint64_t count = 0;
  regex::walk_strings(trace, [&](std::string_view text) { count += regex::historical_year().count(text); });
  return count;
}

namespace {

// The two checks that follow a detailed walk, in this order.
std::expected<void, ScrubError> check_scrubbed(const dadur_base::json::Value& trace) {
  if (auto residue = year_residue(trace); residue > 0) return std::unexpected(ScrubError::YearResidue{residue});
  if (regex::probe_match(trace)) return std::unexpected(ScrubError::ProbeMatched{});
  return {};
}

}  // namespace

std::expected<ScrubbedTrace, ScrubError> scrub_trace(dadur_base::json::Value trace, TraceLevel level) {
  ScrubStats stats;
  switch (level) {
    case TraceLevel::Generic:
      return ScrubbedTrace{std::move(trace), stats, level};
    case TraceLevel::FullTraces:
      return std::unexpected(ScrubError::NerNotConfigured{});
    case TraceLevel::Detailed:
      break;
  }
  auto walked = walker::walk(std::move(trace), fields::SCRUB_FIELDS_CELL.get(), stats, false);
  if (!walked) return std::unexpected(std::move(walked).error());
  if (auto checked = check_scrubbed(*walked); !checked) return std::unexpected(std::move(checked).error());
  return ScrubbedTrace{std::move(*walked), stats, level};
}

std::expected<std::vector<ScrubbedTrace>, ScrubError> scrub_traces_batch(std::vector<dadur_base::json::Value> traces,
                                                                         TraceLevel level) {
  std::vector<ScrubbedTrace> out;
  if (traces.empty()) return out;
  ScrubStats stats;
  if (level == TraceLevel::FullTraces) return std::unexpected(ScrubError::NerNotConfigured{});
  if (level == TraceLevel::Detailed) {
    auto walked = walker::walk_batch(std::move(traces), fields::SCRUB_FIELDS_CELL.get(), stats, false);
    if (!walked) return std::unexpected(std::move(walked).error());
    traces = std::move(*walked);
    for (const auto& trace : traces)
      if (auto checked = check_scrubbed(trace); !checked) return std::unexpected(std::move(checked).error());
  }
  out.reserve(traces.size());
  for (auto& trace : traces) out.push_back(ScrubbedTrace{std::move(trace), stats, level});
  return out;
}

}  // namespace dadur_persist::pipeline::scrub
