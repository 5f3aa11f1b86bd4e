// Full Unicode lower-casing, the same as Python's str.lower: multi-character mappings
// (U+0130 becomes "i" and a combining dot) and the final-sigma rule. The table is generated at
// build time from the Python that builds the project (gen_lowercase.py).
#pragma once

#include <string>
#include <string_view>

namespace dadur_persist::pipeline::scrub {

// Lower-cases a UTF-8 text. Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace dadur_persist::pipeline::scrub
