// Node goals: declare, fetch, list by filter and retire the directory's goals. Records cross as
// JSON text; each method runs one goal operation of the directory with the interpreter lock
// released, the encoding of its result included.
#include <optional>
#include <string>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/federation/goal.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
namespace rfc3339 = dadur_base::rfc3339;
namespace goal = federation::goal;

// The goals filter as it crosses the boundary: the dimension as its wire text, turned into the
// enumeration after reading so that an unknown one gets its own message.
struct GoalsFilterWire {
  std::optional<std::string> declared_by_key_id;
  std::optional<std::string> m1_dimension;
  std::optional<std::string> scope_kind;
  std::optional<std::string> cohort_id;
  bool include_retired = false;
};
inline auto json_record(json::Tag<GoalsFilterWire>) {
  using json::field;
  using R = GoalsFilterWire;
  return json::record<R>("GoalsFilterWire", field("declared_by_key_id", &R::declared_by_key_id),
                         field("m1_dimension", &R::m1_dimension), field("scope_kind", &R::scope_kind),
                         field("cohort_id", &R::cohort_id), field("include_retired", &R::include_retired).or_default());
}

goal::GoalsFilter to_filter(GoalsFilterWire wire) {
  goal::GoalsFilter filter;
  filter.declared_by_key_id = std::move(wire.declared_by_key_id);
  if (wire.m1_dimension) {
    filter.m1_dimension = goal::from_wire_str(*wire.m1_dimension);
    if (!filter.m1_dimension) throw py::value_error("unknown m1_dimension: " + *wire.m1_dimension);
  }
  filter.scope_kind = std::move(wire.scope_kind);
  filter.cohort_id = std::move(wire.cohort_id);
  filter.include_retired = wire.include_retired;
  return filter;
}

goal::Uuid goal_id_arg(const std::string& text) {
  auto id = goal::parse_uuid(text);
  if (!id) throw py::value_error("goal_id is not a valid UUID: " + id.error());
  return *id;
}

constexpr const char* kGoalShape =
    "Goal JSON: {\"goal_id\": UUID, \"declared_by_key_id\": str, \"declared_at\": RFC 3339, \"goal_text\": str, "
    "\"scope\": {\"kind\": \"single_declarer\" | \"cohort\" | \"federation\", \"cohort_id\"?: str}, "
    "\"meta_goal_alignment\": {\"dimension\": one of the seven M-1 wire names, \"rationale\": str, "
    "\"deliberation_ref\"?: {\"artifact_type\": str, \"artifact_id\": str}}, \"retired_at\"?: RFC 3339}. ";
constexpr const char* kErrors =
    " Refusals raise ValueError (a decode prefix, or the federation token); back-end failures RuntimeError "
    "\"federation_backend\".";

}  // namespace

void add_goal_methods(EngineClass& cls) {
  cls.def(
      "kavrinode_put_goal_json",
      [](PyEngine& self, py::str goal_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto record = decode_json<goal::Goal>(std::string(goal_json), "Goal");
          run_directory(self, [&](auto& d) { return d.put_goal(std::move(record)); });
        });
      },
      py::arg("goal_json"),
      (std::string("kavrinode_put_goal_json($self, goal_json)\n--\n\n") +
       "Declares a goal, stored as given (a retired_at in the JSON is kept). " + kGoalShape +
       "An identical repeat is accepted; the same goal_id with other content raises ValueError "
       "\"federation_conflict\", an unregistered declarer ValueError \"federation_invalid_argument\"." + kErrors)
          .c_str());

  cls.def(
      "kavrinode_get_goal_json",
      [](PyEngine& self, py::str goal_id) -> py::object {
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          const auto id = goal_id_arg(goal_id);
          auto text = run_directory(self, [&](auto& d) -> federation::Result<std::optional<std::string>> {
            auto found = d.get_goal(id);
            if (!found) return std::unexpected(std::move(found.error()));
            if (!*found) return std::optional<std::string>();
            return std::optional<std::string>(json::to_text(**found));
          });
          if (!text) return py::none();
          return py::str(*text);
        });
      },
      py::arg("goal_id"),
      (std::string("kavrinode_get_goal_json($self, goal_id)\n--\n\n") +
       "The goal with goal_id (UUID text: hyphenated, 32 digits, in braces or after \"urn:uuid:\", either case) "
       "as Goal JSON, or None when there is none. " + kGoalShape + kErrors)
          .c_str());

  cls.def(
      "kavrinode_list_goals_json",
      [](PyEngine& self, py::str goals_filter_json) -> std::string {
        self.ensure_usable();
        return catch_panic([&] {
          auto filter = to_filter(decode_json<GoalsFilterWire>(std::string(goals_filter_json), "GoalsFilter"));
          return run_directory(self, [&](auto& d) -> federation::Result<std::string> {
            auto goals = d.list_goals(std::move(filter));
            if (!goals) return std::unexpected(std::move(goals.error()));
            return json::to_text(*goals);
          });
        });
      },
      py::arg("goals_filter_json"),
      (std::string("kavrinode_list_goals_json($self, goals_filter_json)\n--\n\n") +
       "The goals matching the filter {\"declared_by_key_id\"?: str, \"m1_dimension\"?: wire name, "
       "\"scope_kind\"?: str, \"cohort_id\"?: str, \"include_retired\"?: bool (default false: live goals only)} "
       "as a JSON array of Goal JSON, ordered by declared_at then goal_id; \"[]\" when none match. An unknown "
       "dimension raises ValueError \"unknown m1_dimension: ...\"." + kErrors)
          .c_str());

  cls.def(
      "kavrinode_retire_goal_json",
      [](PyEngine& self, py::str goal_id, py::str retired_at_rfc3339) {
        self.ensure_usable();
        catch_panic([&] {
          const auto id = goal_id_arg(goal_id);
          auto at = rfc3339::parse_strict(std::string(retired_at_rfc3339));
          if (!at) {
            throw py::value_error("retired_at is not valid RFC3339: " + std::string(rfc3339::to_string(at.error())));
          }
          const auto instant = at->instant;
          run_directory(self, [&](auto& d) { return d.retire_goal(id, instant); });
        });
      },
      py::arg("goal_id"), py::arg("retired_at_rfc3339"),
      (std::string("kavrinode_retire_goal_json($self, goal_id, retired_at_rfc3339)\n--\n\n") +
       "Retires the goal at the given instant (RFC 3339 with an offset, held in UTC). Idempotent: a goal retired "
       "already keeps its first time. An unknown goal raises ValueError \"federation_invalid_argument\"." +
       kErrors)
          .c_str());
}

}  // namespace dadur_persist::ffi::methods
