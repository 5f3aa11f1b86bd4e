#include "persist/federation/location.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/src/debug_quote.hpp"

namespace dadur_persist::federation::location {

namespace {

constexpr int MODE_OFFSET = 59;
constexpr int RESERVED_OFFSET = 56;
constexpr int RES_OFFSET = 52;
constexpr int BASE_CELL_OFFSET = 45;
constexpr int DIGIT_BITS = 3;
constexpr std::uint64_t DIGIT_MASK = 7;
constexpr int NUM_BASE_CELLS = 122;
constexpr std::uint64_t CELL_MODE = 1;
constexpr std::uint64_t INVALID_DIGIT = 7;
constexpr std::uint64_t K_AXES_DIGIT = 1;

constexpr std::array<int, 12> PENTAGON_BASE_CELLS = {4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117};

int digit_offset(int r) { return (H3_MAX_RESOLUTION - r) * DIGIT_BITS; }
std::uint64_t digit(std::uint64_t h, int r) { return (h >> digit_offset(r)) & DIGIT_MASK; }

bool is_pentagon_base(int base_cell) {
  for (int p : PENTAGON_BASE_CELLS) {
    if (p == base_cell) return true;
  }
  return false;
}

}  // namespace

bool is_valid_cell(std::uint64_t h) {
  if ((h >> 63) != 0) return false;
  if (((h >> MODE_OFFSET) & 0xF) != CELL_MODE) return false;
  if (((h >> RESERVED_OFFSET) & 0x7) != 0) return false;
  const int base_cell = static_cast<int>((h >> BASE_CELL_OFFSET) & 0x7F);
  if (base_cell >= NUM_BASE_CELLS) return false;
  const int res = cell_resolution(h);
  bool pentagon_leading = is_pentagon_base(base_cell);
  for (int r = 1; r <= H3_MAX_RESOLUTION; ++r) {
    const std::uint64_t d = digit(h, r);
    if (r > res) {
      if (d != INVALID_DIGIT) return false;
      continue;
    }
    if (d == INVALID_DIGIT) return false;
    if (pentagon_leading && d != 0) {
      if (d == K_AXES_DIGIT) return false;
      pentagon_leading = false;
    }
  }
  return true;
}

int cell_resolution(std::uint64_t h) { return static_cast<int>((h >> RES_OFFSET) & 0xF); }

std::uint64_t cell_to_parent(std::uint64_t h, int resolution) {
  std::uint64_t parent = (h & ~(std::uint64_t{0xF} << RES_OFFSET)) | (static_cast<std::uint64_t>(resolution) << RES_OFFSET);
  for (int r = resolution + 1; r <= H3_MAX_RESOLUTION; ++r) parent |= DIGIT_MASK << digit_offset(r);
  return parent;
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value >> 60 != 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

std::optional<std::uint64_t> parse_h3_cell(std::string_view text) {
  auto value = parse_hex_u64(text);
  if (!value || !is_valid_cell(*value)) return std::nullopt;
  return value;
}

std::string format_cell(std::uint64_t index) { return fmt::format("{:x}", index); }

std::expected<std::uint64_t, Error> parse_canonical_cell(std::string_view cell_id, std::uint8_t claimed) {
  for (char c : cell_id) {
    if (c >= 'A' && c <= 'Z') {
      return std::unexpected(invalid_argument(
          fmt::format("location_proof cell_id must be lowercase hex (got {})", dadur_base::debug_quote(cell_id))));
    }
  }
  auto value = parse_hex_u64(cell_id);
  if (!value) return std::unexpected(invalid_argument(fmt::format("location_proof cell_id is not hex: {}", cell_id)));
  if (!is_valid_cell(*value)) {
    return std::unexpected(invalid_argument(fmt::format("location_proof cell_id is not a valid H3 cell: {}", cell_id)));
  }
  const int encoded = cell_resolution(*value);
  if (encoded != claimed) {
    return std::unexpected(invalid_argument(fmt::format(
        "location_proof cell_resolution {} disagrees with cell_id's encoded resolution {}", claimed, encoded)));
  }
  return *value;
}

bool h3_cell_contained(std::string_view cell, std::string_view outer_cell) {
  const auto inner = parse_h3_cell(cell);
  const auto outer = parse_h3_cell(outer_cell);
  if (!inner || !outer) return false;
  const int outer_res = cell_resolution(*outer);
  if (cell_resolution(*inner) < outer_res) return false;
  return cell_to_parent(*inner, outer_res) == *outer;
}

std::optional<std::string> geographic_constraint_cell(const std::optional<dadur_base::json::Value>& policy) {
  if (!policy || !policy->is_object()) return std::nullopt;
  const auto* subkind = policy->find("cohort_subkind");
  if (subkind == nullptr || subkind->as_string() != std::optional<std::string_view>("geographic")) return std::nullopt;
  const auto* constraint = policy->find("geographic_constraint");
  if (constraint == nullptr || !constraint->is_object()) return std::nullopt;
  const auto* cell = constraint->find("cell_id");
  if (cell == nullptr || !cell->is_string()) return std::nullopt;
  return std::string(*cell->as_string());
}

}  // namespace dadur_persist::federation::location
