// The values the content pipeline derives for one thought of a trace and stores on every event
// row of that thought: its features (`extracted_features`, a Features record) and its
// classifications (`classifications`, one list of matches per component). Both back ends have
// write_* and read_* methods for them (persist/store/sqlite.hpp, persist/store/postgres.hpp).
//
// A trace id is unique only together with its agent, so the methods take the agent as an
// optional last argument, which the ingest path always gives: with it, only that agent's rows of
// the (trace id, thought id) pair are written or read. Without it the pair alone selects the
// rows, and a pair whose rows belong to more than one agent is refused rather than written over
// or read from another agent's rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dadur_persist::pipeline::extract::features {
struct Features;
}
namespace dadur_persist::pipeline::classify {
struct ContentClassMatch;
}

namespace dadur_persist::store {

using Features = pipeline::extract::features::Features;
using Classifications = std::vector<std::vector<pipeline::classify::ContentClassMatch>>;

namespace thought_values {

// One stored value: its column and the labels of its write's and read's failures.
struct Column {
  std::string_view name;         // "extracted_features" or "classifications"
  std::string_view write_label;  // "write_features" ...
  std::string_view read_label;   // "read_features" ...
};
inline constexpr Column FEATURES{"extracted_features", "write_features", "read_features"};
inline constexpr Column CLASSIFICATIONS{"classifications", "write_classifications", "read_classifications"};

// How many agents own rows of the pair (rows without an agent count as one more), evaluated over
// the trace events table with the pair bound to the first two parameters.
inline constexpr std::string_view AGENTS_OF_PAIR =
    "COUNT(DISTINCT agent_id_hash) + COALESCE(MAX(CASE WHEN agent_id_hash IS NULL THEN 1 ELSE 0 END), 0)";

// The refusal of a write or read without an agent whose pair several agents' rows carry.
std::string ambiguous_pair(std::string_view operation, std::string_view trace_id, std::string_view thought_id,
                           std::int64_t agents);

}  // namespace thought_values
}  // namespace dadur_persist::store
