// Coarse locations: H3 cell indexes as the directory reads and stores them (a 64-bit index
// written as lowercase hexadecimal), the canonical-cell check a location proof passes, cell
// containment, and the constraint cell of a geographic community's policy.
//
// The H3 layer is the index arithmetic only (validity, resolution, parent); the directory never
// needs coordinates.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json/value.hpp"
#include "persist/federation/error.hpp"

namespace dadur_persist::federation::location {

// The finest resolution a location proof may carry: 7 and coarser are admitted.
inline constexpr std::uint8_t ROUGH_RESOLUTION_BOUND = 7;

// ---- H3 index layer ----------------------------------------------------------------------------

inline constexpr int H3_MAX_RESOLUTION = 15;

// Whether the 64-bit value is a valid H3 cell index: high bit clear, cell mode, reserved bits
// clear, a base cell below 122, digits 1..resolution in 0..6 (and, on a pentagon base cell, a
// first non-zero digit other than 1), unused digits all 7.
bool is_valid_cell(std::uint64_t index);
// The resolution field (0 to 15).
int cell_resolution(std::uint64_t index);
// The ancestor at `resolution` (not finer than the cell's own); the cell itself at its own.
std::uint64_t cell_to_parent(std::uint64_t index, int resolution);
// The value of a hexadecimal text as an unsigned 64-bit number: an optional "+", then one or more
// hexadecimal digits of either case; none when the text is anything else or does not fit.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);
// The cell of a text that parses as hexadecimal and is a valid cell index.
std::optional<std::uint64_t> parse_h3_cell(std::string_view text);
// Lowercase hexadecimal without leading zeros, as cells are written.
std::string format_cell(std::uint64_t index);

// ---- directory helpers -------------------------------------------------------------------------

// The cell of a location proof: refuses (InvalidArgument) a text holding an upper-case letter,
// one that is not hexadecimal, one that is not a valid cell, and one whose resolution is not
// the claimed one.
std::expected<std::uint64_t, Error> parse_canonical_cell(std::string_view cell_id, std::uint8_t cell_resolution);

// True when both texts are cells, the inner one is not coarser, and its ancestor at the outer
// cell's resolution is the outer cell (a cell contains itself); false otherwise.
bool h3_cell_contained(std::string_view cell, std::string_view outer_cell);

// "geographic_constraint"."cell_id" of a policy whose "cohort_subkind" is the string
// "geographic", when that is a string; otherwise none.
std::optional<std::string> geographic_constraint_cell(const std::optional<dadur_base::json::Value>& policy);

}  // namespace dadur_persist::federation::location
