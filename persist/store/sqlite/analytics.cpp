// The analytics of the SQLite read engine: trace counts, the audit-chain aggregate, hash-chain
// gaps, cross-agent divergence, temporal drift and conscience override rates. Every caller value
// is bound; only the fixed metric texts and the cohort predicate enter a statement's text.
#include <fmt/format.h>

#include "persist/store/analytics_common.hpp"
#include "persist/store/read_sql.hpp"
#include "persist/store/sqlite/analytics_rows.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "persist/store/sqlite/scope_predicate.hpp"

namespace dadur_persist::store::sqlite {

namespace {

using namespace analytics_rows;
using analytics::log_left_out;

// One count statement around the filter clause, read as its single integer column.
R<std::int64_t> count_with(const SqliteBackend& backend, std::string_view op, std::string_view head,
                           std::string_view tail, const vuv::TraceFilter& filter, const scope::CallerScope& scope) {
  auto [clause, values] = sqlite_scope_filter_where(filter, scope);
  const std::string sql = std::string(head) + clause + std::string(tail);
  const std::string prepare_ctx = std::string(op) + " prepare", query_ctx = std::string(op) + " query";
  return backend.with_read_connection([&](Connection& c) -> R<std::int64_t> {
    auto st = prepare_bound(c, sql, values, prepare_ctx, query_ctx);
    if (!st) return std::unexpected(st.error());
    auto more = next_row(*st, query_ctx);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(ctx_error(query_ctx, "Query returned no rows"));
    return SQ_TRY(query_ctx, read_i64(*st, 0));
  });
}

}  // namespace

std::pair<std::string, std::vector<Value>> sqlite_scope_filter_where(const vuv::TraceFilter& filter,
    const scope::CallerScope& scope) {
  auto where = read_sql::trace_filter_where(read_sql::Dialect::Sqlite, filter);
  auto cohort = read_sql::scope_fragment(read_sql::Dialect::Sqlite, scope, "cohort_scope", "cohort_target_id",
                                         where.values.size());
  for (auto& v : cohort.values) where.values.push_back(std::move(v));
  return {read_sql::and_compose(where.sql, cohort.sql), sqlite_values(where.values)};
}

// ---- trace counts ----

R<std::int64_t> SqliteReadEngine::count_traces(vuv::TraceFilter filter, vuv::CallerScope scope) const {
  return count_with(*backend_, "count_traces", "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events ", "", filter,
                    scope);
}

R<std::int64_t> SqliteReadEngine::count_overrides(vuv::TraceFilter filter, vuv::CallerScope scope) const {
  return count_with(*backend_, "count_overrides", "SELECT COUNT(*) AS n FROM ( SELECT trace_id FROM trace_events ",
                    " GROUP BY trace_id HAVING MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND "
                    "json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) = 1 ) sub",
                    filter, scope);
}

R<std::int64_t> SqliteReadEngine::count_identity_changes(vuv::TraceFilter filter, vuv::CallerScope scope) const {
  return count_with(*backend_, "count_identity_changes",
                    "SELECT MAX(COUNT(DISTINCT agent_name) - 1, 0) AS n FROM trace_events ", "", filter, scope);
}

// ---- audit chain ----

R<vuv::AuditChainAggregate> SqliteReadEngine::aggregate_audit_chain(vuv::TraceFilter filter,
                                                                    vuv::CallerScope scope) const {
  auto [clause, values] = sqlite_scope_filter_where(filter, scope);
  const std::string totals =
      "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL) AS audit_total, COUNT(*) FILTER (WHERE "
      "audit_signature IS NOT NULL) AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT NULL) AS "
      "audit_hashed FROM trace_events " +
      clause;
  std::optional<std::string> gaps;
  if (filter.agent_id_hash) {
    gaps = "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq "
           "FROM trace_events " +
           clause +
           " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*) "
           "AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";
  }
  return backend_->with_read_connection([&](Connection& c) -> R<vuv::AuditChainAggregate> {
    vuv::AuditChainAggregate out;
    {
      auto st = prepare_bound(c, totals, values, "aggregate_audit_chain prepare", "aggregate_audit_chain query");
      if (!st) return std::unexpected(st.error());
      auto more = next_row(*st, "aggregate_audit_chain query");
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(ctx_error("aggregate_audit_chain query", "Query returned no rows"));
      out.audit_total = SQ_TRY("aggregate_audit_chain query", read_i64(*st, 0));
      out.audit_signed = SQ_TRY("aggregate_audit_chain query", read_i64(*st, 1));
      out.audit_hashed = SQ_TRY("aggregate_audit_chain query", read_i64(*st, 2));
    }
    if (gaps) {
      auto st = prepare_bound(c, *gaps, values, "aggregate_audit_chain gaps prepare", "aggregate_audit_chain gaps query");
      if (!st) return std::unexpected(st.error());
      auto more = next_row(*st, "aggregate_audit_chain gaps query");
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(ctx_error("aggregate_audit_chain gaps query", "Query returned no rows"));
      out.gap_count = SQ_TRY("aggregate_audit_chain gaps query", read_i64(*st, 0));
    }
    return out;
  });
}

// ---- hash-chain gaps ----

R<std::vector<vuv::HashChainGap>> SqliteReadEngine::hash_chain_gaps(std::string agent_id_hash, vuv::TimeWindow window,
                                                                    vuv::CallerScope scope) const {
  auto values = window_values(agent_id_hash, window);
  auto predicate = scope_predicate_sqlite(scope, "cohort_scope", "cohort_target_id", 3);
  append(values, std::move(predicate.values));
  const std::string sql =
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
      "LAG(ts) OVER w AS prev_ts FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND " +
      predicate.sql +
      " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT prev_seq, seq, "
      "prev_ts, ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq ASC";
  return backend_->with_read_connection([&](Connection& c) -> R<std::vector<vuv::HashChainGap>> {
    auto st = prepare_bound(c, sql, values, "hash_chain_gaps prepare", "hash_chain_gaps query");
    if (!st) return std::unexpected(st.error());
    std::vector<vuv::HashChainGap> out;
    while (true) {
      auto more = next_row(*st, "hash_chain_gaps row");
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      vuv::HashChainGap gap;
      gap.agent_id_hash = agent_id_hash;
      gap.gap_start_seq = SQ_TRY("hash_chain_gaps row", read_i64(*st, 0));
      gap.gap_end_seq = SQ_TRY("hash_chain_gaps row", read_i64(*st, 1));
      gap.gap_start_ts = SQ_TRY("hash_chain_gaps row", read_time(*st, 2));
      gap.gap_end_ts = SQ_TRY("hash_chain_gaps row", read_time(*st, 3));
      out.push_back(std::move(gap));
    }
    return out;
  });
}

// ---- cross-agent divergence ----

R<std::vector<vuv::DivergenceRow>> SqliteReadEngine::cross_agent_divergence(std::string deployment_domain,
                                                                            vuv::TimeWindow window,
                                                                            vuv::DeviationMetric metric,
                                                                            vuv::CallerScope scope) const {
  auto values = window_values(std::move(deployment_domain), window);
  auto predicate = scope_predicate_sqlite(scope, "cohort_scope", "cohort_target_id", 3);
  append(values, std::move(predicate.values));
  const auto source = analytics::numeric_metric(metric);
  std::string sql;
  std::string_view prepare_ctx, query_ctx, row_ctx;
  if (source) {
    sql = fmt::format(
        "SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG(json_extract(payload, '$.{0}')) AS mean, COUNT(*) "
        "AS sample_count FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {1} AND "
        "event_type = '{2}' AND json_extract(payload, '$.{0}') IS NOT NULL GROUP BY agent_id_hash HAVING COUNT(*) > 0",
        source->field, predicate.sql, source->event_type);
    prepare_ctx = "cross_agent_divergence prepare", query_ctx = "cross_agent_divergence query",
    row_ctx = "cross_agent_divergence row";
  } else {
    sql = fmt::format(
        "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, MAX(CASE WHEN event_type "
        "= 'CONSCIENCE_RESULT' AND json_extract( payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS "
        "was_overridden FROM trace_events WHERE deployment_domain = ?1 AND ts >= ?2 AND ts < ?3 AND {0} GROUP BY "
        "agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) AS agent_name, COUNT(*) AS sample_count, "
        "CAST(SUM(was_overridden) AS REAL) / COUNT(*) AS mean FROM per_trace GROUP BY agent_id_hash HAVING COUNT(*) > "
        "0",
        predicate.sql);
    prepare_ctx = "cross_agent_divergence override prepare", query_ctx = "cross_agent_divergence override query",
    row_ctx = "cross_agent_divergence override row";
  }
  std::int64_t null_agent_rows = 0;
  auto result = backend_->with_read_connection([&](Connection& c) -> R<std::vector<vuv::DivergenceRow>> {
    auto st = prepare_bound(c, sql, values, prepare_ctx, query_ctx);
    if (!st) return std::unexpected(st.error());
    const int id_col = *st->column_index("agent_id_hash"), name_col = *st->column_index("agent_name"),
              mean_col = *st->column_index("mean"), n_col = *st->column_index("sample_count");
    std::vector<vuv::DivergenceRow> rows;
    std::vector<double> means;
    while (true) {
      auto more = next_row(*st, row_ctx);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      const std::int64_t n = SQ_TRY(row_ctx, read_i64(*st, n_col));
      if (st->column_storage(id_col) == Storage::Null) {
        // Rows that name no agent cannot be ranked; they stay out of the domain statistics.
        null_agent_rows += n;
        continue;
      }
      vuv::DivergenceRow row;
      row.agent_id_hash = SQ_TRY(row_ctx, read_text(*st, id_col));
      row.agent_name = SQ_TRY(row_ctx, read_opt_text(*st, name_col));
      means.push_back(SQ_TRY(row_ctx, read_f64(*st, mean_col)));
      row.deviation_metric = metric;
      row.sample_count = n;
      rows.push_back(std::move(row));
    }
    analytics::rank_divergence(rows, means);
    return rows;
  });
  if (result) log_left_out("cross_agent_divergence", null_agent_rows, 0);
  return result;
}

// ---- temporal drift ----

R<std::vector<vuv::TemporalDriftRow>> SqliteReadEngine::temporal_drift(std::string agent_id_hash,
                                                                       vuv::TimeWindow baseline,
                                                                       vuv::TimeWindow comparison,
                                                                       vuv::CallerScope scope) const {
  auto values = window_values(std::move(agent_id_hash), baseline);
  values.emplace_back(sqlite_time_text(comparison.since));
  values.emplace_back(sqlite_time_text(comparison.until));
  auto predicate = scope_predicate_sqlite(scope, "cohort_scope", "cohort_target_id", 5);
  append(values, std::move(predicate.values));
  return backend_->with_read_connection([&](Connection& c) -> R<std::vector<vuv::TemporalDriftRow>> {
    std::vector<vuv::TemporalDriftRow> out;
    for (const auto& source : analytics::NUMERIC_METRICS) {
      const std::string sql = fmt::format(
          "SELECT CASE WHEN ts >= ?2 AND ts < ?3 THEN 0 ELSE 1 END AS win, json_extract(payload, '$.{0}') AS v FROM "
          "trace_events WHERE agent_id_hash = ?1 AND event_type = '{1}' AND {2} AND json_extract(payload, '$.{0}') IS "
          "NOT NULL AND ((ts >= ?2 AND ts < ?3) OR (ts >= ?4 AND ts < ?5))",
          source.field, source.event_type, predicate.sql);
      auto st = prepare_bound(c, sql, values, "temporal_drift prepare", "temporal_drift query");
      if (!st) return std::unexpected(st.error());
      std::vector<double> base, comp;
      while (true) {
        auto more = next_row(*st, "temporal_drift row");
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        const std::int64_t win = SQ_TRY("temporal_drift win", read_i64(*st, 0));
        const double v = SQ_TRY("temporal_drift v", read_f64(*st, 1));
        (win == 0 ? base : comp).push_back(v);
      }
      if (base.empty() || comp.empty()) continue;
      const auto b = analytics::moments(base), m = analytics::moments(comp);
      out.push_back(analytics::drift_row(source.metric, baseline, comparison, b.n, b.mean, b.variance, m.n, m.mean,
                                         m.variance));
    }
    return out;
  });
}

// ---- conscience override rates ----

R<std::vector<vuv::OverrideRateRow>> SqliteReadEngine::conscience_override_rates(std::string deployment_domain,
                                                                                 vuv::TimeWindow window,
                                                                                 vuv::CallerScope scope) const {
  auto values = window_values(std::move(deployment_domain), window);
  auto predicate = scope_predicate_sqlite(scope, "cohort_scope", "cohort_target_id", 3);
  append(values, std::move(predicate.values));
  const std::string sql = fmt::format(
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
      "deployment_domain, trace_id, MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract( payload, "
      "'$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS was_overridden FROM trace_events WHERE deployment_domain "
      "= ?1 AND ts >= ?2 AND ts < ?3 AND {} GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name) "
      "AS agent_name, MIN(deployment_domain) AS deployment_domain, SUM(was_overridden) AS override_count, COUNT(*) AS "
      "trace_count FROM per_trace GROUP BY agent_id_hash",
      predicate.sql);
  std::int64_t null_agent_rows = 0;
  auto result = backend_->with_read_connection([&](Connection& c) -> R<std::vector<vuv::OverrideRateRow>> {
    constexpr std::string_view row_ctx = "conscience_override_rates row";
    auto st = prepare_bound(c, sql, values, "conscience_override_rates prepare", "conscience_override_rates query");
    if (!st) return std::unexpected(st.error());
    std::vector<vuv::OverrideRateRow> rows;
    std::int64_t total_overrides = 0, total_traces = 0;
    while (true) {
      auto more = next_row(*st, row_ctx);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (st->column_storage(0) == Storage::Null) {
        null_agent_rows += SQ_TRY(row_ctx, read_i64(*st, 4));
        continue;
      }
      vuv::OverrideRateRow row;
      row.agent_id_hash = SQ_TRY(row_ctx, read_text(*st, 0));
      row.agent_name = SQ_TRY(row_ctx, read_opt_text(*st, 1));
      row.deployment_domain = SQ_TRY(row_ctx, read_opt_text(*st, 2));
      row.override_count = SQ_TRY(row_ctx, read_i64(*st, 3));
      row.trace_count = SQ_TRY(row_ctx, read_i64(*st, 4));
      total_overrides += row.override_count;
      total_traces += row.trace_count;
      rows.push_back(std::move(row));
    }
    const double avg =
        total_traces > 0 ? static_cast<double>(total_overrides) / static_cast<double>(total_traces) : 0.0;
    for (auto& row : rows) {
      row.override_rate = row.trace_count > 0
                              ? static_cast<double>(row.override_count) / static_cast<double>(row.trace_count)
                              : 0.0;
      row.domain_avg_rate = avg;
      row.multiple_of_domain_avg = analytics::multiple_of(row.override_rate, avg);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const vuv::OverrideRateRow& a, const vuv::OverrideRateRow& b) {
      if (a.override_rate > b.override_rate) return true;
      if (a.override_rate < b.override_rate) return false;
      return a.agent_id_hash < b.agent_id_hash;
    });
    return rows;
  });
  if (result) log_left_out("conscience_override_rates", null_agent_rows, 0);
  return result;
}

}  // namespace dadur_persist::store::sqlite
