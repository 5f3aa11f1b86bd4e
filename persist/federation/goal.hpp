// Node goals: who declared a goal, its text, its scope and how it aligns with the meta-goal's
// dimensions, with their JSON readers and writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <variant>

#include <boost/uuid/uuid.hpp>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "base/src/rfc3339.hpp"

namespace dadur_persist::federation::goal {

namespace json = dadur_base::json;
using Instant = dadur_base::rfc3339::Instant;
using Uuid = boost::uuids::uuid;

// A UUID read from "a formatted UUID string" in one of four forms told apart by length: 36
// (hyphenated), 32 (hex digits only), 38 (hyphenated in braces) or 45 (hyphenated after
// "urn:uuid:"); written hyphenated in lower case.
struct UuidCodec {
  static std::expected<Uuid, json::Error> read(json::Reader& r);
  static void write(std::string& out, const Uuid& v);
  static json::Value to_value(const Uuid& v);
};
// The UUID of a text in one of the four forms, or the parser's message.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

enum class M1Dimension : std::uint8_t { Sustainability, Adaptivity, Coherence, Plurality, Flourishing, Justice, Wonder };
inline auto json_enum(json::Tag<M1Dimension>) {
  return json::enumeration<M1Dimension>(std::array<std::string_view, 7>{
      "sustainability", "adaptivity", "coherence", "plurality", "flourishing", "justice", "wonder"});
}

// M1Dimension::from_wire_str: the dimension whose wire name is exactly the text (case-sensitive,
// no trimming), or none.
std::optional<M1Dimension> from_wire_str(std::string_view text);
// The dimension's wire name ("sustainability", ...).
std::string_view wire_str(M1Dimension dimension);

// The text with every run of ASCII white space (space, tab, line feed, form feed, carriage
// return; not vertical tab, not non-ASCII spaces) replaced by one space and the white space at
// either end dropped.
std::string canonicalize_goal_text(std::string_view text);

struct DeliberationRef {
  std::string artifact_type;
  std::string artifact_id;
  bool operator==(const DeliberationRef&) const = default;
};
inline auto json_record(json::Tag<DeliberationRef>) {
  using json::field;
  return json::record<DeliberationRef>("DeliberationRef", field("artifact_type", &DeliberationRef::artifact_type),
                                       field("artifact_id", &DeliberationRef::artifact_id));
}

struct MetaGoalAlignment {
  M1Dimension dimension = M1Dimension::Sustainability;
  std::string rationale;
  std::optional<DeliberationRef> deliberation_ref;
  bool operator==(const MetaGoalAlignment&) const = default;
};
inline auto json_record(json::Tag<MetaGoalAlignment>) {
  using json::field;
  return json::record<MetaGoalAlignment>("MetaGoalAlignment", field("dimension", &MetaGoalAlignment::dimension),
                                         field("rationale", &MetaGoalAlignment::rationale),
                                         field("deliberation_ref", &MetaGoalAlignment::deliberation_ref));
}

// The scope of a goal: {"kind": "single_declarer" | "cohort" | "federation", ...}; a cohort
// scope names its cohort.
struct SingleDeclarer {
  bool operator==(const SingleDeclarer&) const = default;
};
struct Cohort {
  std::string cohort_id;
  bool operator==(const Cohort&) const = default;
};
inline auto json_record(json::Tag<Cohort>) {
  return json::record<Cohort>("Cohort", json::field("cohort_id", &Cohort::cohort_id));
}
struct Federation {
  bool operator==(const Federation&) const = default;
};
using GoalScope = std::variant<SingleDeclarer, Cohort, Federation>;

// The selection of a goal listing; absent fields select everything. Retired goals are left out
// unless include_retired.
struct GoalsFilter {
  std::optional<std::string> declared_by_key_id;
  std::optional<M1Dimension> m1_dimension;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  bool include_retired = false;
};

struct Goal {
  Uuid goal_id{};
  std::string declared_by_key_id;
  Instant declared_at;
  std::string goal_text;
  GoalScope scope;
  MetaGoalAlignment meta_goal_alignment;
  std::optional<Instant> retired_at;
  bool operator==(const Goal&) const = default;
};

}  // namespace dadur_persist::federation::goal

namespace dadur_base::json {
inline auto json_variant(Tag<dadur_persist::federation::goal::GoalScope>) {
  return internally_tagged<dadur_persist::federation::goal::GoalScope>("GoalScope", "kind",
                                                                      {"single_declarer", "cohort", "federation"});
}
}  // namespace dadur_base::json

namespace dadur_persist::federation::goal {
inline auto json_record(json::Tag<Goal>) {
  using json::field;
  return json::record<Goal>("Goal", field("goal_id", &Goal::goal_id).with<UuidCodec>(),
                            field("declared_by_key_id", &Goal::declared_by_key_id),
                            field("declared_at", &Goal::declared_at), field("goal_text", &Goal::goal_text),
                            field("scope", &Goal::scope), field("meta_goal_alignment", &Goal::meta_goal_alignment),
                            field("retired_at", &Goal::retired_at));
}
}  // namespace dadur_persist::federation::goal
