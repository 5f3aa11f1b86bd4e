// The cost roll-up of model calls: per model, per agent, per deployment domain and in total.
// Only written; the three maps are written as objects (their member order carries no meaning).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/src/json/record.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv::aggregates::llm {

struct ModelCostStats {
  std::string model;
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t error_count = 0;
};
inline auto json_record(dadur_base::json::Tag<ModelCostStats>) {
  using dadur_base::json::field;
  using M = ModelCostStats;
  return dadur_base::json::record<M>("ModelCostStats", field("model", &M::model), field("call_count", &M::call_count),
                                     field("prompt_tokens", &M::prompt_tokens),
                                     field("completion_tokens", &M::completion_tokens),
                                     field("cost_usd", &M::cost_usd), field("error_count", &M::error_count));
}

struct AgentCostStats {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0.0;
};
inline auto json_record(dadur_base::json::Tag<AgentCostStats>) {
  using dadur_base::json::field;
  using A = AgentCostStats;
  return dadur_base::json::record<A>("AgentCostStats", field("agent_id_hash", &A::agent_id_hash),
                                     field("agent_name", &A::agent_name).write_null(),
                                     field("call_count", &A::call_count), field("prompt_tokens", &A::prompt_tokens),
                                     field("completion_tokens", &A::completion_tokens),
                                     field("cost_usd", &A::cost_usd));
}

struct DomainCostStats {
  std::string deployment_domain;
  std::int64_t call_count = 0;
  double cost_usd = 0.0;
};
inline auto json_record(dadur_base::json::Tag<DomainCostStats>) {
  using dadur_base::json::field;
  using D = DomainCostStats;
  return dadur_base::json::record<D>("DomainCostStats", field("deployment_domain", &D::deployment_domain),
                                     field("call_count", &D::call_count), field("cost_usd", &D::cost_usd));
}

struct TotalCostStats {
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t error_count = 0;
};
inline auto json_record(dadur_base::json::Tag<TotalCostStats>) {
  using dadur_base::json::field;
  using T = TotalCostStats;
  return dadur_base::json::record<T>("TotalCostStats", field("call_count", &T::call_count),
                                     field("prompt_tokens", &T::prompt_tokens),
                                     field("completion_tokens", &T::completion_tokens),
                                     field("cost_usd", &T::cost_usd), field("error_count", &T::error_count));
}

struct LlmCostAggregate {
  std::optional<TimeWindow> time_window;
  std::map<std::string, ModelCostStats> by_model;
  std::map<std::string, AgentCostStats> by_agent;
  std::map<std::string, DomainCostStats> by_domain;
  TotalCostStats totals;
};
inline auto json_record(dadur_base::json::Tag<LlmCostAggregate>) {
  using dadur_base::json::field;
  using L = LlmCostAggregate;
  return dadur_base::json::record<L>("LlmCostAggregate", field("time_window", &L::time_window).write_null(),
                                     field("by_model", &L::by_model), field("by_agent", &L::by_agent),
                                     field("by_domain", &L::by_domain), field("totals", &L::totals));
}

}  // namespace dadur_persist::vuv::aggregates::llm

namespace dadur_persist::vuv {
using aggregates::llm::LlmCostAggregate;
}
