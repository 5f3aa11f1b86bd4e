#include "persist/store/thought_values.hpp"

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"

namespace dadur_persist::store::thought_values {

std::string ambiguous_pair(std::string_view operation, std::string_view trace_id, std::string_view thought_id,
                           std::int64_t agents) {
  return fmt::format("{}: trace_id {} with thought_id {} is carried by the rows of {} agents; name the agent",
                     operation, dadur_base::debug_quote(trace_id), dadur_base::debug_quote(thought_id), agents);
}

}  // namespace dadur_persist::store::thought_values
