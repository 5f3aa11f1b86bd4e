// The task listing's records: the task class derived from a task id, the filter, the keyset
// cursor, the groups of a page with their trace summaries, and the step that assembles the groups.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "persist/vuv/list/traces.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv::list::tasks {

using dadur_base::rfc3339::Instant;

class TaskClass {
 public:
  // Declaration order is the classes' order.
  enum Value : std::uint8_t { QaEval, Discord, RealUserDiscord, RealUserCli, RealUserApi, WakeupRitual, Other };

  constexpr TaskClass() = default;
  constexpr TaskClass(Value value) : value_(value) {}  // NOLINT: a class is named by its value

  // The first test that holds decides, byte-exact and case-sensitive: "qa_" or "qa-eval" prefix,
  // "real_user_discord_", "real_user_cli_", "real_user_api_" prefixes, "wakeup" anywhere,
  // "discord_" prefix, otherwise other.
  static TaskClass from_task_id(std::string_view task_id);

  constexpr Value value() const { return value_; }
  // "qa_eval", "discord", "real_user_discord", "real_user_cli", "real_user_api",
  // "wakeup_ritual", "other".
  std::string_view as_str() const;

  constexpr bool operator==(const TaskClass&) const = default;
  constexpr auto operator<=>(const TaskClass&) const = default;

 private:
  Value value_ = Other;
};

inline auto json_enum(dadur_base::json::Tag<TaskClass>) {
  return dadur_base::json::enumeration<TaskClass>({{TaskClass::QaEval, "qa_eval"},
                                                   {TaskClass::Discord, "discord"},
                                                   {TaskClass::RealUserDiscord, "real_user_discord"},
                                                   {TaskClass::RealUserCli, "real_user_cli"},
                                                   {TaskClass::RealUserApi, "real_user_api"},
                                                   {TaskClass::WakeupRitual, "wakeup_ritual"},
                                                   {TaskClass::Other, "other"}});
}

std::string task_class_text(const TaskClass& c);

struct TaskFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<TaskClass> task_class;
  bool operator==(const TaskFilter&) const = default;
};
inline auto json_record(dadur_base::json::Tag<TaskFilter>) {
  using dadur_base::json::field;
  using F = TaskFilter;
  return dadur_base::json::record<F>(
      "TaskFilter", field("time_window", &F::time_window).write_null().positional_required(),
      field("agent_id_hash", &F::agent_id_hash).write_null().positional_required(),
      field("agent_name", &F::agent_name).write_null().positional_required(),
      field("deployment_domain", &F::deployment_domain).write_null().positional_required(),
      field("task_class", &F::task_class).write_null().positional_required());
}

struct TaskCursor {
  std::string version;
  Instant last_earliest_at;
  std::string last_task_id;

  static TaskCursor from_trailing(Instant earliest_at, std::string task_id) {
    return TaskCursor{std::string(types::cursor::CURSOR_VERSION), earliest_at, std::move(task_id)};
  }
  bool operator==(const TaskCursor&) const = default;
};
inline auto json_record(dadur_base::json::Tag<TaskCursor>) {
  using dadur_base::json::field;
  using C = TaskCursor;
  return dadur_base::json::record<C>("TaskCursor", field("version", &C::version),
                                     field("last_earliest_at", &C::last_earliest_at),
                                     field("last_task_id", &C::last_task_id));
}

struct TaskGroup {
  std::string task_id;
  std::optional<std::string> initial_observation;
  TaskClass task_class;
  Instant earliest_at;
  Instant latest_at;
  std::vector<traces::TraceSummary> traces;
};
inline auto json_record(dadur_base::json::Tag<TaskGroup>) {
  using dadur_base::json::field;
  using G = TaskGroup;
  return dadur_base::json::record<G>("TaskGroup", field("task_id", &G::task_id),
                                     field("initial_observation", &G::initial_observation).write_null(),
                                     field("task_class", &G::task_class), field("earliest_at", &G::earliest_at),
                                     field("latest_at", &G::latest_at), field("traces", &G::traces));
}

struct TaskListPage {
  std::vector<TaskGroup> items;
  std::optional<TaskCursor> next_cursor;
};
inline auto json_record(dadur_base::json::Tag<TaskListPage>) {
  using dadur_base::json::field;
  return dadur_base::json::record<TaskListPage>("TaskListPage", field("items", &TaskListPage::items),
                                                field("next_cursor", &TaskListPage::next_cursor).write_null());
}

// The listing's per-task row before assembly.
struct TaskHeader {
  std::string task_id;
  std::optional<std::string> initial_observation;
  Instant earliest_at;
  Instant latest_at;
};

// One group per header, in header order, each with the trace list taken out of `traces` (empty
// when it holds none for the task) and the class of its id; lists of other tasks are dropped.
std::vector<TaskGroup> assemble_groups(std::vector<TaskHeader> headers,
                                       std::map<std::string, std::vector<traces::TraceSummary>> traces);
// The page of the groups: next_cursor from the last group when the page holds `limit` groups.
TaskListPage task_page(std::vector<TaskGroup> groups, std::int64_t limit);

}  // namespace dadur_persist::vuv::list::tasks

namespace dadur_persist::vuv {
using list::tasks::TaskClass;
using list::tasks::TaskCursor;
using list::tasks::TaskFilter;
using list::tasks::TaskListPage;
}
