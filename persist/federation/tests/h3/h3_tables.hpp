// The cells that h3_tables.js wrote with the h3-js library (h3_cells.json beside this file):
// validity and resolution of each text, upper-case texts of valid cells and containment pairs.
// Test support, read by the federation and store tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/json/record.hpp"
#include "testing/src/testing.hpp"

namespace dadur_persist::federation::h3_tables {

namespace json = dadur_base::json;

struct CellRow {
  std::string cell;
  bool valid = false;
  std::optional<int> resolution;
};
inline auto json_record(json::Tag<CellRow>) {
  using json::field;
  return json::record<CellRow>("CellRow", field("cell", &CellRow::cell), field("valid", &CellRow::valid),
                               field("resolution", &CellRow::resolution));
}
struct PairRow {
  std::string cell;
  std::string outer;
  bool contained = false;
};
inline auto json_record(json::Tag<PairRow>) {
  using json::field;
  return json::record<PairRow>("PairRow", field("cell", &PairRow::cell), field("outer", &PairRow::outer),
                               field("contained", &PairRow::contained));
}
struct Tables {
  std::vector<CellRow> cells;
  std::vector<std::string> upper;
  std::vector<PairRow> pairs;
};
inline auto json_record(json::Tag<Tables>) {
  using json::field;
  return json::record<Tables>("Tables", field("cells", &Tables::cells), field("upper", &Tables::upper),
                              field("pairs", &Tables::pairs));
}

// The tables, or none when the file does not read.
inline std::optional<Tables> load() {
  std::ifstream in(dadur_testing::source_dir() / "persist/federation/tests/h3/h3_cells.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::from_text<Tables>(text.str());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace dadur_persist::federation::h3_tables
