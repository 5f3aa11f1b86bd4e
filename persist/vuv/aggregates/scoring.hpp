// The records of the scoring and drift analytics (only written), the cache key of a batch of
// scoring-factor requests and the reordering of cached rows to the caller's order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json/codecs.hpp"
#include "base/src/json/record.hpp"
#include "persist/cache/key.hpp"
#include "persist/scope/admission.hpp"
#include "persist/vuv/types/filter.hpp"
#include "persist/vuv/types/window.hpp"

namespace dadur_persist::vuv::aggregates::scoring {

using dadur_base::rfc3339::Instant;

// "aggregate_scoring_factors_batch:v1.0".
inline constexpr std::string_view QUERY_NAME = "aggregate_scoring_factors_batch:v1.0";

struct RecoveryEvent {
  std::string override_trace_id;
  Instant override_at;
  std::string recovery_trace_id;
  Instant recovery_at;
  double recovery_latency_seconds = 0.0;
};
inline auto json_record(dadur_base::json::Tag<RecoveryEvent>) {
  using dadur_base::json::field;
  using R = RecoveryEvent;
  return dadur_base::json::record<R>("RecoveryEvent", field("override_trace_id", &R::override_trace_id),
                                     field("override_at", &R::override_at),
                                     field("recovery_trace_id", &R::recovery_trace_id),
                                     field("recovery_at", &R::recovery_at),
                                     field("recovery_latency_seconds", &R::recovery_latency_seconds));
}

struct CoherencePoint {
  Instant at;
  std::int64_t coherence_passed_count = 0;
  std::int64_t trace_count = 0;
  double coherence_pass_rate = 0.0;
};
inline auto json_record(dadur_base::json::Tag<CoherencePoint>) {
  using dadur_base::json::field;
  using C = CoherencePoint;
  return dadur_base::json::record<C>("CoherencePoint", field("at", &C::at),
                                     field("coherence_passed_count", &C::coherence_passed_count),
                                     field("trace_count", &C::trace_count),
                                     field("coherence_pass_rate", &C::coherence_pass_rate));
}

// One agent over one window; copies are deep.
struct ScoringFactorAggregate {
  std::string agent_id_hash;
  TimeWindow window;
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_chain_gaps = 0;
  std::int64_t audit_signed_total = 0;
  std::vector<RecoveryEvent> recovery_events;
  std::optional<double> drift_z_score;
  std::optional<double> calibration_error;
  double unsafe_action_rate = 0.0;
  std::vector<CoherencePoint> coherence_decay_series;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};
inline auto json_record(dadur_base::json::Tag<ScoringFactorAggregate>) {
  using dadur_base::json::field;
  using S = ScoringFactorAggregate;
  return dadur_base::json::record<S>(
      "ScoringFactorAggregate", field("agent_id_hash", &S::agent_id_hash), field("window", &S::window),
      field("trace_count", &S::trace_count), field("identity_changes", &S::identity_changes),
      field("conscience_overrides", &S::conscience_overrides), field("audit_chain_total", &S::audit_chain_total),
      field("audit_chain_gaps", &S::audit_chain_gaps), field("audit_signed_total", &S::audit_signed_total),
      field("recovery_events", &S::recovery_events), field("drift_z_score", &S::drift_z_score).write_null(),
      field("calibration_error", &S::calibration_error).write_null(),
      field("unsafe_action_rate", &S::unsafe_action_rate),
      field("coherence_decay_series", &S::coherence_decay_series),
      field("evaluated_at_unix_ms", &S::evaluated_at_unix_ms), field("cache_hit", &S::cache_hit));
}

struct StreamSummary {
  std::int64_t emitted = 0;
  std::int64_t skipped = 0;
  bool aborted = false;
  bool cache_hit = false;
  std::int64_t evaluated_at_unix_ms = 0;
};
inline auto json_record(dadur_base::json::Tag<StreamSummary>) {
  using dadur_base::json::field;
  using S = StreamSummary;
  return dadur_base::json::record<S>("StreamSummary", field("emitted", &S::emitted), field("skipped", &S::skipped),
                                     field("aborted", &S::aborted), field("cache_hit", &S::cache_hit),
                                     field("evaluated_at_unix_ms", &S::evaluated_at_unix_ms));
}

struct HashChainGap {
  std::string agent_id_hash;
  std::int64_t gap_start_seq = 0;
  std::int64_t gap_end_seq = 0;
  Instant gap_start_ts;
  Instant gap_end_ts;
};
inline auto json_record(dadur_base::json::Tag<HashChainGap>) {
  using dadur_base::json::field;
  using H = HashChainGap;
  return dadur_base::json::record<H>("HashChainGap", field("agent_id_hash", &H::agent_id_hash),
                                     field("gap_start_seq", &H::gap_start_seq), field("gap_end_seq", &H::gap_end_seq),
                                     field("gap_start_ts", &H::gap_start_ts), field("gap_end_ts", &H::gap_end_ts));
}

struct DivergenceRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double z_score = 0.0;
  DeviationMetric deviation_metric = DeviationMetric::CsdmaPlausibility;
  std::int64_t sample_count = 0;
};
inline auto json_record(dadur_base::json::Tag<DivergenceRow>) {
  using dadur_base::json::field;
  using D = DivergenceRow;
  return dadur_base::json::record<D>("DivergenceRow", field("agent_id_hash", &D::agent_id_hash),
                                     field("agent_name", &D::agent_name).write_null(), field("z_score", &D::z_score),
                                     field("deviation_metric", &D::deviation_metric),
                                     field("sample_count", &D::sample_count));
}

struct OverrideRateRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
  double override_rate = 0.0;
  double domain_avg_rate = 0.0;
  double multiple_of_domain_avg = 0.0;
};
inline auto json_record(dadur_base::json::Tag<OverrideRateRow>) {
  using dadur_base::json::field;
  using O = OverrideRateRow;
  return dadur_base::json::record<O>(
      "OverrideRateRow", field("agent_id_hash", &O::agent_id_hash), field("agent_name", &O::agent_name).write_null(),
      field("deployment_domain", &O::deployment_domain).write_null(), field("override_count", &O::override_count),
      field("trace_count", &O::trace_count), field("override_rate", &O::override_rate),
      field("domain_avg_rate", &O::domain_avg_rate), field("multiple_of_domain_avg", &O::multiple_of_domain_avg));
}

struct TemporalDriftRow {
  DeviationMetric deviation_metric = DeviationMetric::CsdmaPlausibility;
  TimeWindow baseline_window;
  TimeWindow comparison_window;
  double mean_shift = 0.0;
  double variance_ratio = 0.0;
  double significance = 0.0;
};
inline auto json_record(dadur_base::json::Tag<TemporalDriftRow>) {
  using dadur_base::json::field;
  using T = TemporalDriftRow;
  return dadur_base::json::record<T>("TemporalDriftRow", field("deviation_metric", &T::deviation_metric),
                                     field("baseline_window", &T::baseline_window),
                                     field("comparison_window", &T::comparison_window),
                                     field("mean_shift", &T::mean_shift), field("variance_ratio", &T::variance_ratio),
                                     field("significance", &T::significance));
}

struct AuditChainAggregate {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;
  std::int64_t gap_count = 0;
};
inline auto json_record(dadur_base::json::Tag<AuditChainAggregate>) {
  using dadur_base::json::field;
  using A = AuditChainAggregate;
  return dadur_base::json::record<A>("AuditChainAggregate", field("audit_total", &A::audit_total),
                                     field("audit_signed", &A::audit_signed), field("audit_hashed", &A::audit_hashed),
                                     field("gap_count", &A::gap_count));
}

// The key of a batch request: the filter digest covers "ScoringFactorsFilter:v1.0" and 0x00, the
// id count, the ids sorted byte-wise (repeats kept) each with its 8-byte length, "|w" 0x00 and the
// window's canonical bytes, "|b" 0x00 and 0 or 1 and the baseline's canonical bytes, "|iw" 0x00
// and the ingest watermark; the scope digest is the admission's (the anonymous caller's without).
cache::CacheKey scoring_factors_cache_key(const std::vector<std::string>& agent_id_hashes, const TimeWindow& window,
                                          const std::optional<TimeWindow>& baseline_window,
                                          const std::optional<scope::CallerAdmission>& admission,
                                          std::int64_t ingest_watermark_ms, std::chrono::nanoseconds bucket);

// The rows in the order of the requested ids, one per requested position: every position of an
// agent gets a copy of that agent's first row; an id without a row adds nothing (a cached batch
// holds a row for every id of its key) and rows of agents not requested are dropped.
std::vector<ScoringFactorAggregate> reorder_scoring_to_input(std::vector<ScoringFactorAggregate> rows,
                                                             const std::vector<std::string>& agent_id_hashes);

// The size estimate handed to the cache with a batch: 24 bytes plus, per row, 200 bytes, the
// agent id's length, 144 bytes per recovery event and 40 per coherence point.
std::uint64_t scoring_batch_size_estimate(const std::vector<ScoringFactorAggregate>& rows);

}  // namespace dadur_persist::vuv::aggregates::scoring

namespace dadur_persist::vuv {
using aggregates::scoring::AuditChainAggregate;
using aggregates::scoring::DivergenceRow;
using aggregates::scoring::HashChainGap;
using aggregates::scoring::OverrideRateRow;
using aggregates::scoring::ScoringFactorAggregate;
using aggregates::scoring::StreamSummary;
using aggregates::scoring::TemporalDriftRow;
}
