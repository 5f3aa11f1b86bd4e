#include "persist/vuv/list/tasks.hpp"

#include <array>

namespace dadur_persist::vuv::list::tasks {

namespace {

constexpr std::array<std::string_view, 7> NAMES = {"qa_eval",       "discord",       "real_user_discord", "real_user_cli",
                                                   "real_user_api", "wakeup_ritual", "other"};

}  // namespace

TaskClass TaskClass::from_task_id(std::string_view id) {
  if (id.starts_with("qa_") || id.starts_with("qa-eval")) return QaEval;
  if (id.starts_with("real_user_discord_")) return RealUserDiscord;
  if (id.starts_with("real_user_cli_")) return RealUserCli;
  if (id.starts_with("real_user_api_")) return RealUserApi;
  if (id.find("wakeup") != std::string_view::npos) return WakeupRitual;
  if (id.starts_with("discord_")) return Discord;
  return Other;
}

std::string_view TaskClass::as_str() const { return NAMES[value_]; }

std::string task_class_text(const TaskClass& c) { return std::string(c.as_str()); }

std::vector<TaskGroup> assemble_groups(std::vector<TaskHeader> headers,
                                       std::map<std::string, std::vector<traces::TraceSummary>> traces) {
  std::vector<TaskGroup> groups;
  groups.reserve(headers.size());
  for (auto& h : headers) {
    std::vector<traces::TraceSummary> list;
    if (auto it = traces.find(h.task_id); it != traces.end()) list = std::move(it->second);
    const TaskClass c = TaskClass::from_task_id(h.task_id);
    groups.push_back(TaskGroup{std::move(h.task_id), std::move(h.initial_observation), c, h.earliest_at, h.latest_at,
                               std::move(list)});
  }
  return groups;
}

TaskListPage task_page(std::vector<TaskGroup> groups, std::int64_t limit) {
  TaskListPage page;
  if (limit > 0 && static_cast<std::int64_t>(groups.size()) == limit) {
    page.next_cursor = TaskCursor::from_trailing(groups.back().earliest_at, groups.back().task_id);
  }
  page.items = std::move(groups);
  return page;
}

}  // namespace dadur_persist::vuv::list::tasks
