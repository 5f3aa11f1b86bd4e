#include "persist/store/analytics_common.hpp"

#include <algorithm>
#include <cmath>

#include "base/src/log.hpp"

namespace dadur_persist::store::analytics {

std::optional<MetricSource> numeric_metric(vuv::DeviationMetric metric) {
  for (const auto& m : NUMERIC_METRICS) {
    if (m.metric == metric) return m;
  }
  return std::nullopt;
}

Moments moments(const std::vector<double>& values) {
  Moments m;
  m.n = static_cast<std::int64_t>(values.size());
  if (values.empty()) return m;
  double sum = 0.0;
  for (double v : values) sum += v;
  m.mean = values.size() == 1 ? values.front() : sum / static_cast<double>(values.size());
  if (values.size() > 1) {
    double sq = 0.0;
    for (double v : values) sq += (v - m.mean) * (v - m.mean);
    m.variance = sq / static_cast<double>(values.size() - 1);
  }
  return m;
}

vuv::TemporalDriftRow drift_row(vuv::DeviationMetric metric, const vuv::TimeWindow& baseline,
                                const vuv::TimeWindow& comparison, std::int64_t nb, double mean_b, double var_b,
                                std::int64_t nc, double mean_c, double var_c) {
  vuv::TemporalDriftRow row;
  row.deviation_metric = metric;
  row.baseline_window = baseline;
  row.comparison_window = comparison;
  row.mean_shift = mean_c - mean_b;
  row.variance_ratio = var_b > 0.0 ? var_c / var_b : 0.0;
  const double se2 = var_b / static_cast<double>(std::max<std::int64_t>(nb, 1)) +
                     var_c / static_cast<double>(std::max<std::int64_t>(nc, 1));
  row.significance = se2 > 0.0 ? row.mean_shift / std::sqrt(se2) : 0.0;
  return row;
}

void rank_divergence(std::vector<vuv::DivergenceRow>& rows, const std::vector<double>& means) {
  const Moments m = moments(means);
  const double s = m.n > 1 ? std::sqrt(m.variance) : 0.0;
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].z_score = s > 0.0 ? (means[i] - m.mean) / s : 0.0;
  std::stable_sort(rows.begin(), rows.end(), [](const vuv::DivergenceRow& a, const vuv::DivergenceRow& b) {
    const double x = std::fabs(a.z_score), y = std::fabs(b.z_score);
    if (x > y) return true;
    if (x < y) return false;
    return a.agent_id_hash < b.agent_id_hash;
  });
}

double multiple_of(double rate, double domain_avg) { return domain_avg > 0.0 ? rate / domain_avg : 0.0; }

void log_left_out(std::string_view operation, std::int64_t null_agent_rows, std::int64_t unreadable_values,
                  std::int64_t all_null_agents) {
  if (null_agent_rows == 0 && unreadable_values == 0 && all_null_agents == 0) return;
  dadur_base::log::warn(LOG_TARGET, "analytics left out rows it cannot attribute or read",
                        {{"operation", operation},
                         {"null_agent_rows", null_agent_rows},
                         {"unreadable_values", unreadable_values},
                         {"all_null_agents", all_null_agents}});
}

}  // namespace dadur_persist::store::analytics
