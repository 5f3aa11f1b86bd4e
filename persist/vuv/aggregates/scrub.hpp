// How many traces of a window had personal data scrubbed, by trace level. The statistics query
// fills envelopes_scrubbed and by_trace_level (levels with a count above zero only) and leaves
// fields_scrubbed_total at 0 and by_entity_type empty; both are still written.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/src/json/record.hpp"
#include "persist/schema/trace_level.hpp"
#include "persist/vuv/types/keyed_map.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv::aggregates::scrub {

std::string trace_level_text(const schema::TraceLevel& level);

struct ScrubAggregate {
  TimeWindow window;
  std::int64_t envelopes_scrubbed = 0;
  std::int64_t fields_scrubbed_total = 0;
  std::map<std::string, std::int64_t> by_entity_type;
  std::map<schema::TraceLevel, std::int64_t> by_trace_level;
};
inline auto json_record(dadur_base::json::Tag<ScrubAggregate>) {
  using dadur_base::json::field;
  using S = ScrubAggregate;
  using ByLevel = types::KeyedMapCodec<schema::TraceLevel, std::int64_t, &trace_level_text>;
  return dadur_base::json::record<S>("ScrubAggregate", field("window", &S::window),
                                     field("envelopes_scrubbed", &S::envelopes_scrubbed),
                                     field("fields_scrubbed_total", &S::fields_scrubbed_total),
                                     field("by_entity_type", &S::by_entity_type),
                                     field("by_trace_level", &S::by_trace_level).with<ByLevel>());
}

}  // namespace dadur_persist::vuv::aggregates::scrub

namespace dadur_persist::vuv {
using aggregates::scrub::ScrubAggregate;
}
