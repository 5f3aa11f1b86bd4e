// The text forms of the non-text keys of the corpus and scrub count maps.
#include <string>

#include "persist/vuv/aggregates/corpus.hpp"
#include "persist/vuv/aggregates/scrub.hpp"

namespace dadur_persist::vuv::aggregates {

std::string corpus::question_num_text(const std::int32_t& n) { return std::to_string(n); }

std::string scrub::trace_level_text(const schema::TraceLevel& level) { return std::string(schema::envelope::wire_str(level)); }

}  // namespace dadur_persist::vuv::aggregates
