// The helpers the group store rests on: the H3 layer against tables written by the h3-js library
// (tests/h3/h3_tables.js), canonical cells, constraint cells, consensus protocols, goal texts
// and removal events.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/record.hpp"
#include "base/src/json/write.hpp"
#include "persist/federation/consensus_protocol.hpp"
#include "persist/federation/goal.hpp"
#include "persist/federation/hard_case.hpp"
#include "persist/federation/location.hpp"
#include "persist/federation/tests/h3/h3_tables.hpp"

namespace dadur_persist::federation {
namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;

const h3_tables::Tables& tables() {
  static const h3_tables::Tables t = [] {
    auto loaded = h3_tables::load();
    EXPECT_TRUE(loaded) << "h3_cells.json does not read";
    return loaded.value_or(h3_tables::Tables{});
  }();
  return t;
}

TEST(H3Layer, AgreesWithTheLibraryOnValidityAndResolution) {
  ASSERT_GT(tables().cells.size(), 500u);
  int valid = 0;
  for (const auto& row : tables().cells) {
    SCOPED_TRACE(row.cell);
    const auto cell = location::parse_h3_cell(row.cell);
    // The library reads only lowercase hex here; texts it was not given as cells are invalid.
    EXPECT_EQ(cell.has_value(), row.valid);
    if (!row.valid) continue;
    ++valid;
    EXPECT_EQ(location::cell_resolution(*cell), *row.resolution);
    EXPECT_EQ(location::format_cell(*cell), row.cell);
    auto canonical = location::parse_canonical_cell(row.cell, static_cast<std::uint8_t>(*row.resolution));
    EXPECT_TRUE(canonical) << canonical.error().to_string();
  }
  EXPECT_GT(valid, 400);
}

TEST(H3Layer, AgreesWithTheLibraryOnContainment) {
  ASSERT_GT(tables().pairs.size(), 1000u);
  int contained = 0;
  for (const auto& p : tables().pairs) {
    EXPECT_EQ(location::h3_cell_contained(p.cell, p.outer), p.contained) << p.cell << " in " << p.outer;
    contained += p.contained ? 1 : 0;
  }
  EXPECT_GT(contained, 100);
}

TEST(H3Layer, CanonicalCellRefusals) {
  ASSERT_FALSE(tables().upper.empty());
  for (const auto& text : tables().upper) {
    auto r = location::parse_canonical_cell(text, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid argument: location_proof cell_id must be lowercase hex (got \"" + text + "\")");
  }
  struct Case {
    std::string cell;
    std::uint8_t resolution;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"872830828ffffff", 7, ""},
      {"+872830828ffffff", 7, ""},
      {"872830828ffffff", 8, "location_proof cell_resolution 8 disagrees with cell_id's encoded resolution 7"},
      {"872830828ffffff", 6, "location_proof cell_resolution 6 disagrees with cell_id's encoded resolution 7"},
      {"zz", 7, "location_proof cell_id is not hex: zz"},
      {"", 7, "location_proof cell_id is not hex: "},
      {"0x872830828ffffff", 7, "location_proof cell_id is not hex: 0x872830828ffffff"},
      {"1872830828ffffff0", 7, "location_proof cell_id is not hex: 1872830828ffffff0"},
      {"0", 0, "location_proof cell_id is not a valid H3 cell: 0"},
      {"872830828fffff7", 7, "location_proof cell_id is not a valid H3 cell: 872830828fffff7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    auto r = location::parse_canonical_cell(c.cell, c.resolution);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
      EXPECT_EQ(r.error().to_string(), "invalid argument: " + c.message);
    }
  }
}

TEST(GeographicConstraintCell, OnlyAGeographicPolicyWithAStringCell) {
  struct Case {
    std::optional<std::string> policy;
    std::optional<std::string> cell;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":"872830828ffffff"}})", "872830828ffffff"},
      {R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":"not a cell"}})", "not a cell"},
      {R"({"cohort_subkind":"Geographic","geographic_constraint":{"cell_id":"872830828ffffff"}})", std::nullopt},
      {R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":5}})", std::nullopt},
      {R"({"cohort_subkind":"geographic"})", std::nullopt},
      {R"({"geographic_constraint":{"cell_id":"872830828ffffff"}})", std::nullopt},
      {R"(["geographic"])", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> policy;
    if (c.policy) policy = *json::parse(*c.policy);
    EXPECT_EQ(location::geographic_constraint_cell(policy), c.cell) << c.policy.value_or("(none)");
  }
}

TEST(ConsensusProtocol, CanonicalForms) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"founder_only", true},   {"unanimous", true},        {"majority", true},       {"quorum:2/3", true},
      {"quorum:0/1", true},     {"quorum:3/3", true},       {"quorum:+2/+3", true},   {"quorum:4294967295/4294967295", true},
      {"weighted:r", true},     {"custom:x:y", true},       {"quorum:3/2", false},    {"quorum:1/0", false},
      {"quorum:2", false},      {"quorum:", false},         {"quorum:/3", false},     {"quorum:2/", false},
      {"quorum:++2/3", false},  {"quorum:-1/3", false},     {"quorum:2/4294967296", false},
      {"quorum: 2/3", false},   {"weighted:", false},       {"custom:", false},       {"", false},
      {"Majority", false},      {"majority ", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(consensus_protocol::is_canonical_form(text), ok) << text;
    auto checked = check_consensus_protocol_form(text);
    EXPECT_EQ(checked.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(checked.error().kind(), "federation_consensus_protocol_malformed");
      EXPECT_TRUE(checked.error().to_string().starts_with("consensus_protocol \"")) << checked.error().to_string();
    }
  }
}

TEST(GoalText, CanonicalForm) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"   ", ""},
      {"  reduce \t waste\n\nfast  ", "reduce waste fast"},
      {"a\fb\rc", "a b c"},
      {"a\vb", "a\vb"},                          // vertical tab kept
      {"a\u00a0b", "a\u00a0b"},                  // no-break space kept
      {"a \u00a0 b", "a \u00a0 b"},
      {"one", "one"},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(goal::canonicalize_goal_text(text), canonical) << text;
}

TEST(GoalDimension, FromWireStr) {
  EXPECT_EQ(goal::from_wire_str("wonder"), goal::M1Dimension::Wonder);
  EXPECT_EQ(goal::from_wire_str("sustainability"), goal::M1Dimension::Sustainability);
  EXPECT_EQ(goal::from_wire_str("Wonder"), std::nullopt);
  EXPECT_EQ(goal::from_wire_str(" wonder"), std::nullopt);
  EXPECT_EQ(goal::from_wire_str(""), std::nullopt);
  for (int i = 0; i < 7; ++i) {
    const auto d = static_cast<goal::M1Dimension>(i);
    EXPECT_EQ(goal::from_wire_str(goal::wire_str(d)), d);
    EXPECT_EQ(json::to_text(d), "\"" + std::string(goal::wire_str(d)) + "\"");
  }
}

TEST(HardCase, MembershipRemovedEvent) {
  const auto at = rfc3339::Instant{10, 500'000'000};
  const auto e = hard_case::membership_removed_event("family_membership_change", "f", "m", at);
  EXPECT_EQ(e.event_id, "family_membership_change:removed:f:m:10");
  EXPECT_EQ(e.kind, "family_membership_change");
  EXPECT_EQ(e.target_key_id, std::optional<std::string>("f"));
  EXPECT_EQ(e.subject_key_id, std::optional<std::string>("m"));
  EXPECT_EQ(e.emitted_at, at);
  EXPECT_EQ(json::to_text(e.detail),
            R"({"change_kind":"removed","cohort_key_id":"f","effective_at":"1970-01-01T00:00:10.500+00:00","subject_key_id":"m"})");
}

}  // namespace
}  // namespace dadur_persist::federation
