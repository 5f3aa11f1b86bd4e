// Repository statistics: the filter with its cache digest, the per-trace row the query yields,
// the result with its parts, the pure fold from rows to result, and the result-cache key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/json/record.hpp"
#include "persist/cache/key.hpp"
#include "persist/scope/caller.hpp"
#include "persist/vuv/list/tasks.hpp"
#include "persist/vuv/types/filter.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv::aggregates::repository {

using types::filter::Digest;

// "get_repository_statistics:v4.0".
inline constexpr std::string_view QUERY_NAME = "get_repository_statistics:v4.0";

struct RepositoryFilter final : types::filter::Filter {
  TimeWindow window;
  std::vector<std::string> agent_id_hashes;
  std::vector<std::string> deployment_domains;
  std::vector<std::string> cohort_scope_in;
  std::vector<list::tasks::TaskClass> task_classes;
  bool fragility_only = false;

  // SHA-256 over "RepositoryFilter:v4.0" and 0x00, the window's 16 canonical bytes, each agent
  // id and 0x00, "|d" 0x00 and each domain and 0x00, "|s" 0x00 and each cohort scope and 0x00,
  // "|tc" 0x00 and each task class name and 0x00, "|fr" 0x00 and one byte 1 or 0. Lists in the
  // order given.
  Digest cache_key_digest() const override;

  bool operator==(const RepositoryFilter& o) const {
    return window == o.window && agent_id_hashes == o.agent_id_hashes && deployment_domains == o.deployment_domains &&
           cohort_scope_in == o.cohort_scope_in && task_classes == o.task_classes && fragility_only == o.fragility_only;
  }
};
inline auto json_record(dadur_base::json::Tag<RepositoryFilter>) {
  using dadur_base::json::field;
  using F = RepositoryFilter;
  return dadur_base::json::record<F>("RepositoryFilter", field("window", &F::window),
                                     field("agent_id_hashes", &F::agent_id_hashes).or_default(),
                                     field("deployment_domains", &F::deployment_domains).or_default(),
                                     field("cohort_scope_in", &F::cohort_scope_in).or_default(),
                                     field("task_classes", &F::task_classes).or_default(),
                                     field("fragility_only", &F::fragility_only).or_default());
}

// One trace, reduced to what the fold needs.
struct PerTraceRow {
  std::optional<std::string> deployment_domain;
  std::optional<std::string> agent_id_hash;
  std::optional<double> plausibility;
  std::optional<double> alignment;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<bool> fragility_flag;
  std::optional<std::string> fragility_phase;
};

struct Totals {
  std::int64_t traces = 0;
  std::int64_t agents = 0;
  std::int64_t domains = 0;
};
struct ScoreDistribution {
  double mean = 0.0;
  double std = 0.0;
  double p50 = 0.0;
  double p95 = 0.0;
  std::int64_t sample_count = 0;
};
struct ScoreAggregates {
  ScoreDistribution plausibility;
  ScoreDistribution alignment;
};
struct ConsciencePerCheck {
  double pass_rate = 0.0;
  std::int64_t sample_count = 0;
};
struct ConscienceAggregates {
  double pass_rate = 0.0;
  double override_rate = 0.0;
  std::map<std::string, ConsciencePerCheck> by_check;
  std::int64_t sample_count = 0;
};
struct ActionAggregates {
  std::map<std::string, double> distribution;
  double success_rate = 0.0;
  std::int64_t sample_count = 0;
};
struct FragilityAggregates {
  double fragile_trace_rate = 0.0;
  std::map<std::string, double> phase_distribution;
  std::int64_t sample_count = 0;
};
struct DomainBreakdown {
  std::string domain;
  std::int64_t traces = 0;
  double avg_plausibility = 0.0;
  double avg_alignment = 0.0;
  std::int64_t sample_count = 0;
};

// A plain value; copies are deep.
struct RepositoryStatistics {
  TimeWindow period;
  Totals totals;
  ScoreAggregates scores;
  ConscienceAggregates conscience;
  ActionAggregates actions;
  FragilityAggregates fragility;
  std::vector<DomainBreakdown> by_domain;
  std::int64_t sample_count = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

inline auto json_record(dadur_base::json::Tag<Totals>) {
  using dadur_base::json::field;
  return dadur_base::json::record<Totals>("Totals", field("traces", &Totals::traces), field("agents", &Totals::agents),
                                          field("domains", &Totals::domains));
}
inline auto json_record(dadur_base::json::Tag<ScoreDistribution>) {
  using dadur_base::json::field;
  using S = ScoreDistribution;
  return dadur_base::json::record<S>("ScoreDistribution", field("mean", &S::mean), field("std", &S::std),
                                     field("p50", &S::p50), field("p95", &S::p95),
                                     field("sample_count", &S::sample_count));
}
inline auto json_record(dadur_base::json::Tag<ScoreAggregates>) {
  using dadur_base::json::field;
  return dadur_base::json::record<ScoreAggregates>("ScoreAggregates",
                                                   field("plausibility", &ScoreAggregates::plausibility),
                                                   field("alignment", &ScoreAggregates::alignment));
}
inline auto json_record(dadur_base::json::Tag<ConsciencePerCheck>) {
  using dadur_base::json::field;
  return dadur_base::json::record<ConsciencePerCheck>("ConsciencePerCheck",
                                                      field("pass_rate", &ConsciencePerCheck::pass_rate),
                                                      field("sample_count", &ConsciencePerCheck::sample_count));
}
inline auto json_record(dadur_base::json::Tag<ConscienceAggregates>) {
  using dadur_base::json::field;
  using C = ConscienceAggregates;
  return dadur_base::json::record<C>("ConscienceAggregates", field("pass_rate", &C::pass_rate),
                                     field("override_rate", &C::override_rate), field("by_check", &C::by_check),
                                     field("sample_count", &C::sample_count));
}
inline auto json_record(dadur_base::json::Tag<ActionAggregates>) {
  using dadur_base::json::field;
  using A = ActionAggregates;
  return dadur_base::json::record<A>("ActionAggregates", field("distribution", &A::distribution),
                                     field("success_rate", &A::success_rate), field("sample_count", &A::sample_count));
}
inline auto json_record(dadur_base::json::Tag<FragilityAggregates>) {
  using dadur_base::json::field;
  using F = FragilityAggregates;
  return dadur_base::json::record<F>("FragilityAggregates", field("fragile_trace_rate", &F::fragile_trace_rate),
                                     field("phase_distribution", &F::phase_distribution),
                                     field("sample_count", &F::sample_count));
}
inline auto json_record(dadur_base::json::Tag<DomainBreakdown>) {
  using dadur_base::json::field;
  using D = DomainBreakdown;
  return dadur_base::json::record<D>("DomainBreakdown", field("domain", &D::domain), field("traces", &D::traces),
                                     field("avg_plausibility", &D::avg_plausibility),
                                     field("avg_alignment", &D::avg_alignment),
                                     field("sample_count", &D::sample_count));
}
inline auto json_record(dadur_base::json::Tag<RepositoryStatistics>) {
  using dadur_base::json::field;
  using R = RepositoryStatistics;
  return dadur_base::json::record<R>(
      "RepositoryStatistics", field("period", &R::period), field("totals", &R::totals), field("scores", &R::scores),
      field("conscience", &R::conscience), field("actions", &R::actions), field("fragility", &R::fragility),
      field("by_domain", &R::by_domain), field("sample_count", &R::sample_count),
      field("evaluated_at_unix_ms", &R::evaluated_at_unix_ms), field("cache_hit", &R::cache_hit));
}

// Pure; never fails; keeps nothing of the rows.
RepositoryStatistics fold_statistics(const TimeWindow& period, std::span<const PerTraceRow> rows,
                                     std::int64_t evaluated_at_unix_ms, bool cache_hit);

// The scope digest of the caller (the anonymous caller's own digest when empty).
Digest scope_digest_for(const scope::CallerScope& scope);
Digest scope_digest_for(const std::optional<scope::CallerAdmission>& admission);

cache::CacheKey repository_stats_cache_key(const RepositoryFilter& filter, const scope::CallerScope& scope,
                                           std::chrono::nanoseconds bucket);

}  // namespace dadur_persist::vuv::aggregates::repository

namespace dadur_persist::vuv {
using aggregates::repository::RepositoryFilter;
using aggregates::repository::RepositoryStatistics;
}
