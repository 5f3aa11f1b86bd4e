// What the analytics of both back ends share: the decision metrics with the event type and
// payload field each reads, the conditions a trace filter adds (in the filter's field order), and
// the statistics computed outside the database (sample variance, drift, z-scores, rate order).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/rfc3339.hpp"
#include "persist/vuv/aggregates/scoring.hpp"
#include "persist/vuv/types/filter.hpp"

namespace dadur_persist::store::analytics {

// The target of the analytics' log records.
inline constexpr std::string_view LOG_TARGET = "dadur_persist::store::analytics";

struct MetricSource {
  vuv::DeviationMetric metric;
  std::string_view event_type;
  std::string_view field;
};

// The four numeric metrics in their fixed order (the drift measures all four in this order).
inline constexpr std::array<MetricSource, 4> NUMERIC_METRICS{{
    {vuv::DeviationMetric::CsdmaPlausibility, "DMA_RESULTS", "csdma_plausibility_score"},
    {vuv::DeviationMetric::DsdmaDomainAlignment, "DMA_RESULTS", "dsdma_domain_alignment"},
    {vuv::DeviationMetric::IdmaKEff, "IDMA_RESULT", "idma_k_eff"},
    {vuv::DeviationMetric::IdmaCorrelationRisk, "IDMA_RESULT", "idma_correlation_risk"},
}};

// The numeric metric's source; none for conscience_override_rate.
std::optional<MetricSource> numeric_metric(vuv::DeviationMetric metric);

// Mean and sample variance (divisor n - 1; 0 for one value) of a list of values.
struct Moments {
  std::int64_t n = 0;
  double mean = 0.0;
  double variance = 0.0;
};
Moments moments(const std::vector<double>& values);

// The drift row of one metric from the two windows' counts, means and variances.
vuv::TemporalDriftRow drift_row(vuv::DeviationMetric metric, const vuv::TimeWindow& baseline,
                                const vuv::TimeWindow& comparison, std::int64_t nb, double mean_b, double var_b,
                                std::int64_t nc, double mean_c, double var_c);

// Fills `z_score` from per-agent means (plain mean of the means, sample deviation, 0.0 when the
// deviation is 0) and sorts by |z| descending, ties by agent id bytes ascending (stable).
void rank_divergence(std::vector<vuv::DivergenceRow>& rows, const std::vector<double>& means);

// override_rate / domain_avg_rate, or 0.0 when the average is not above 0.
double multiple_of(double rate, double domain_avg);

// Writes one warning naming what an analytics call left out, when it left anything out.
void log_left_out(std::string_view operation, std::int64_t null_agent_rows, std::int64_t unreadable_values,
                  std::int64_t all_null_agents = 0);

}  // namespace dadur_persist::store::analytics
