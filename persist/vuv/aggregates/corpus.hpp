// The corpus shape of a window: distinct traces counted by task class, QA language and question,
// agent name and version, primary model and deployment region; and the filter that selects them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/src/json/record.hpp"
#include "persist/vuv/list/tasks.hpp"
#include "persist/vuv/types/keyed_map.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv::aggregates::corpus {

struct CorpusShapeFilter {
  TimeWindow time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  bool operator==(const CorpusShapeFilter&) const = default;
};
inline auto json_record(dadur_base::json::Tag<CorpusShapeFilter>) {
  using dadur_base::json::field;
  using F = CorpusShapeFilter;
  return dadur_base::json::record<F>("CorpusShapeFilter", field("time_window", &F::time_window),
                                     field("agent_id_hash", &F::agent_id_hash).write_null().positional_required(),
                                     field("agent_name", &F::agent_name).write_null().positional_required(),
                                     field("deployment_domain", &F::deployment_domain).write_null().positional_required());
}

std::string question_num_text(const std::int32_t& n);

struct CorpusShape {
  TimeWindow window;
  std::int64_t total_traces = 0;
  std::map<list::tasks::TaskClass, std::int64_t> by_task_class;
  std::map<std::string, std::int64_t> by_qa_language;
  std::map<std::int32_t, std::int64_t> by_qa_question_num;
  std::map<std::string, std::int64_t> by_agent_name;
  std::map<std::string, std::int64_t> by_agent_version;
  std::map<std::string, std::int64_t> by_primary_model;
  std::map<std::string, std::int64_t> by_deployment_region;
  std::optional<double> stationarity_z_score;
};
inline auto json_record(dadur_base::json::Tag<CorpusShape>) {
  using dadur_base::json::field;
  using C = CorpusShape;
  using ByClass = types::KeyedMapCodec<list::tasks::TaskClass, std::int64_t, &list::tasks::task_class_text>;
  using ByQuestion = types::KeyedMapCodec<std::int32_t, std::int64_t, &question_num_text>;
  return dadur_base::json::record<C>(
      "CorpusShape", field("window", &C::window), field("total_traces", &C::total_traces),
      field("by_task_class", &C::by_task_class).with<ByClass>(), field("by_qa_language", &C::by_qa_language),
      field("by_qa_question_num", &C::by_qa_question_num).with<ByQuestion>(),
      field("by_agent_name", &C::by_agent_name), field("by_agent_version", &C::by_agent_version),
      field("by_primary_model", &C::by_primary_model), field("by_deployment_region", &C::by_deployment_region),
      field("stationarity_z_score", &C::stationarity_z_score).write_null());
}

}  // namespace dadur_persist::vuv::aggregates::corpus

namespace dadur_persist::vuv {
using aggregates::corpus::CorpusShape;
using aggregates::corpus::CorpusShapeFilter;
}
