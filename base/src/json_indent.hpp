// The indented layout of JSON text: two spaces per nesting level, one member or element per line,
// ": " between a key and its value, empty arrays and objects as "[]" and "{}", no line feed at
// the end. It re-lays-out compact text, so the members keep the order the compact writer gave
// them (a record's declaration order, or a value's sorted keys).
#pragma once

#include <string>
#include <string_view>

namespace dadur_base::json {

// `compact` must be JSON text without whitespace between tokens (as the compact writers produce).
std::string indent_compact(std::string_view compact);

}  // namespace dadur_base::json
