// The analytics of the PostgreSQL read engine: trace counts, the audit-chain aggregate,
// hash-chain gaps, cross-agent divergence, temporal drift and conscience override rates. Every
// caller value is bound; only the fixed metric texts and the cohort predicate enter a statement's
// text. A payload flag or number that PostgreSQL cannot cast is left out (and counted in the
// call's log record) instead of failing everyone's read.
#include <fmt/format.h>

#include "persist/store/analytics_common.hpp"
#include "persist/store/read_sql.hpp"
#include "persist/store/postgres/analytics_rows.hpp"
#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/postgres/scope_predicate.hpp"

namespace dadur_persist::store::postgres {

namespace {

using namespace analytics_rows;
using analytics::log_left_out;

R<std::int64_t> count_with(const PostgresBackend& backend, std::string_view op, std::string_view statement,
                           const vuv::TraceFilter& filter, const scope::CallerScope& scope) {
  return with_client<std::int64_t>(backend, [&](Client& c) -> R<std::int64_t> {
    auto [clause, params] = build_scope_filter_where(filter, scope);
    const std::string sql = fmt::format(fmt::runtime(statement), clause);
    auto rows = PG_TRY(run_one(c, op, sql, params));
    const Row row = rows.row(0);
    const auto n = PG_TRY(get<std::int64_t>(row, "n"));
    if (rows.column_count() > 1) log_left_out(op, 0, PG_TRY(get<std::int64_t>(row, "left_out")));
    return n;
  });
}

}  // namespace

std::pair<std::string, std::vector<Param>> build_scope_filter_where(const vuv::TraceFilter& filter,
    const scope::CallerScope& scope) {
  auto where = read_sql::trace_filter_where(read_sql::Dialect::Postgres, filter);
  auto cohort = read_sql::scope_fragment(read_sql::Dialect::Postgres, scope, "cohort_scope", "cohort_target_id",
                                         where.values.size());
  for (auto& v : cohort.values) where.values.push_back(std::move(v));
  return {read_sql::and_compose(where.sql, cohort.sql), pg_values(where.values)};
}

// ---- trace counts ----

R<std::int64_t> PostgresReadEngine::count_traces(vuv::TraceFilter filter, vuv::CallerScope scope) const {
  return count_with(*backend_, "count_traces",
                    "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM zuzadezuz.trace_events {}", filter, scope);
}

R<std::int64_t> PostgresReadEngine::count_overrides(vuv::TraceFilter filter, vuv::CallerScope scope) const {
  static const std::string statement = fmt::format(
      "SELECT COUNT(*) FILTER (WHERE o)::bigint AS n, COALESCE(SUM(bad), 0)::bigint AS left_out FROM ( SELECT "
      "trace_id, BOOL_OR( event_type = 'CONSCIENCE_RESULT' AND {0} ) AS o, COUNT(*) FILTER (WHERE event_type = "
      "'CONSCIENCE_RESULT' AND {1}) AS bad FROM zuzadezuz.trace_events {{}} GROUP BY trace_id ) sub",
      guarded_bool("action_was_overridden"), unreadable_bool("action_was_overridden"));
  return count_with(*backend_, "count_overrides", statement, filter, scope);
}

R<std::int64_t> PostgresReadEngine::count_identity_changes(vuv::TraceFilter filter, vuv::CallerScope scope) const {
  return count_with(*backend_, "count_identity_changes",
                    "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM zuzadezuz.trace_events {}",
                    filter, scope);
}

// ---- audit chain ----

R<vuv::AuditChainAggregate> PostgresReadEngine::aggregate_audit_chain(vuv::TraceFilter filter,
                                                                      vuv::CallerScope scope) const {
  return with_client<vuv::AuditChainAggregate>(*backend_, [&](Client& c) -> R<vuv::AuditChainAggregate> {
    auto [clause, params] = build_scope_filter_where(filter, scope);
    const std::string totals =
        "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS audit_total, COUNT(*) FILTER "
        "(WHERE audit_signature IS NOT NULL)::bigint AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT "
        "NULL)::bigint AS audit_hashed FROM zuzadezuz.trace_events " +
        clause;
    vuv::AuditChainAggregate out;
    {
      auto rows = PG_TRY(run_one(c, "aggregate_audit_chain", totals, params));
      const Row row = rows.row(0);
      out.audit_total = PG_TRY(get<std::int64_t>(row, "audit_total"));
      out.audit_signed = PG_TRY(get<std::int64_t>(row, "audit_signed"));
      out.audit_hashed = PG_TRY(get<std::int64_t>(row, "audit_hashed"));
    }
    if (filter.agent_id_hash) {
      const std::string gaps =
          "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
          "zuzadezuz.trace_events " +
          clause +
          " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT "
          "COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";
      auto rows = PG_TRY(run_one(c, "aggregate_audit_chain gaps", gaps, params));
      out.gap_count = PG_TRY(get<std::int64_t>(rows.row(0), "gap_count"));
    }
    return out;
  });
}

// ---- hash-chain gaps ----

R<std::vector<vuv::HashChainGap>> PostgresReadEngine::hash_chain_gaps(std::string agent_id_hash,
                                                                      vuv::TimeWindow window,
                                                                      vuv::CallerScope scope) const {
  return with_client<std::vector<vuv::HashChainGap>>(*backend_, [&](Client& c) -> R<std::vector<vuv::HashChainGap>> {
    auto params = window_params(agent_id_hash, window);
    auto predicate = scope_predicate_pg(scope, "cohort_scope", "cohort_target_id", 3);
    append(params, std::move(predicate.params));
    const std::string sql =
        "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
        "LAG(ts) OVER w AS prev_ts FROM zuzadezuz.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND " +
        predicate.sql +
        " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT prev_seq, seq, "
        "prev_ts, ts FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1 ORDER BY seq ASC";
    auto rows = PG_TRY(run(c, "hash_chain_gaps", sql, params));
    std::vector<vuv::HashChainGap> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      vuv::HashChainGap gap;
      gap.agent_id_hash = agent_id_hash;
      gap.gap_start_seq = PG_TRY(get<std::int64_t>(row, "prev_seq"));
      gap.gap_end_seq = PG_TRY(get<std::int64_t>(row, "seq"));
      gap.gap_start_ts = PG_TRY(get<rfc3339::Instant>(row, "prev_ts"));
      gap.gap_end_ts = PG_TRY(get<rfc3339::Instant>(row, "ts"));
      out.push_back(std::move(gap));
    }
    return out;
  });
}

// ---- cross-agent divergence ----

R<std::vector<vuv::DivergenceRow>> PostgresReadEngine::cross_agent_divergence(std::string deployment_domain,
                                                                              vuv::TimeWindow window,
                                                                              vuv::DeviationMetric metric,
                                                                              vuv::CallerScope scope) const {
  std::int64_t null_agent_rows = 0, unreadable = 0, all_null_agents = 0;
  auto result = with_client<std::vector<vuv::DivergenceRow>>(
      *backend_, [&](Client& c) -> R<std::vector<vuv::DivergenceRow>> {
        auto params = window_params(deployment_domain, window);
        auto predicate = scope_predicate_pg(scope, "cohort_scope", "cohort_target_id", 3);
        append(params, std::move(predicate.params));
        const auto source = analytics::numeric_metric(metric);
        // Agents are ranked among those that name themselves and have a readable value; the
        // others come back with a NULL z-score and are left out here.
        constexpr std::string_view ranked =
            "domain_stats AS ( SELECT AVG(mean) AS m, STDDEV_SAMP(mean) AS s FROM per_agent WHERE agent_id_hash IS "
            "NOT NULL AND mean IS NOT NULL ) SELECT * FROM ( SELECT pa.agent_id_hash, pa.agent_name, CASE WHEN "
            "pa.agent_id_hash IS NULL OR pa.mean IS NULL THEN NULL WHEN ds.s IS NULL OR ds.s = 0.0 THEN 0.0::float8 "
            "ELSE (pa.mean - ds.m) / ds.s END AS z_score, pa.sample_count, pa.bad_n, (pa.mean IS NULL) AS no_mean "
            "FROM per_agent pa CROSS JOIN domain_stats ds ) r ORDER BY ABS(z_score) DESC NULLS LAST, agent_id_hash "
            "ASC";
        std::string sql;
        std::string_view op;
        if (source) {
          sql = fmt::format(
              "WITH per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, AVG({3}) AS mean, COUNT(*) "
              "FILTER (WHERE payload ? '{0}')::bigint AS sample_count, COUNT(*) FILTER (WHERE {4})::bigint AS bad_n "
              "FROM zuzadezuz.trace_events WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {1} AND "
              "event_type = '{2}' AND payload ? '{0}' GROUP BY agent_id_hash HAVING COUNT(*) > 0 ), {5}",
              source->field, predicate.sql, source->event_type, guarded_float(source->field),
              unreadable_float(source->field), ranked);
          op = "cross_agent_divergence";
        } else {
          sql = fmt::format(
              "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, trace_id, BOOL_OR( "
              "(event_type = 'CONSCIENCE_RESULT' AND {1}) ) AS was_overridden, COUNT(*) FILTER (WHERE event_type = "
              "'CONSCIENCE_RESULT' AND {2}) AS bad FROM zuzadezuz.trace_events WHERE deployment_domain = $1 AND ts >= "
              "$2 AND ts < $3 AND {0} GROUP BY agent_id_hash, trace_id ), per_agent AS ( SELECT agent_id_hash, "
              "MIN(agent_name) AS agent_name, COUNT(*)::bigint AS sample_count, (SUM(CASE WHEN was_overridden THEN 1 "
              "ELSE 0 END)::float8) / NULLIF(COUNT(*), 0)::float8 AS mean, SUM(bad)::bigint AS bad_n FROM per_trace "
              "GROUP BY agent_id_hash HAVING COUNT(*) > 0 ), {3}",
              predicate.sql, guarded_bool("action_was_overridden"), unreadable_bool("action_was_overridden"), ranked);
          op = "cross_agent_divergence override";
        }
        auto rows = PG_TRY(run(c, op, sql, params));
        std::vector<vuv::DivergenceRow> out;
        out.reserve(static_cast<std::size_t>(rows.size()));
        for (int i = 0; i < rows.size(); ++i) {
          const Row row = rows.row(i);
          const auto id = PG_TRY(get<std::optional<std::string>>(row, "agent_id_hash"));
          const auto n = PG_TRY(get<std::int64_t>(row, "sample_count"));
          unreadable += PG_TRY(get<std::int64_t>(row, "bad_n"));
          if (!id) {
            null_agent_rows += n;
            continue;
          }
          if (PG_TRY(get<bool>(row, "no_mean"))) {
            ++all_null_agents;
            continue;
          }
          vuv::DivergenceRow d;
          d.agent_id_hash = *id;
          d.agent_name = PG_TRY(get<std::optional<std::string>>(row, "agent_name"));
          d.z_score = PG_TRY(get<double>(row, "z_score"));
          d.deviation_metric = metric;
          d.sample_count = n;
          out.push_back(std::move(d));
        }
        return out;
      });
  if (result) log_left_out("cross_agent_divergence", null_agent_rows, unreadable, all_null_agents);
  return result;
}

// ---- temporal drift ----

R<std::vector<vuv::TemporalDriftRow>> PostgresReadEngine::temporal_drift(std::string agent_id_hash,
                                                                         vuv::TimeWindow baseline,
                                                                         vuv::TimeWindow comparison,
                                                                         vuv::CallerScope scope) const {
  return with_client<std::vector<vuv::TemporalDriftRow>>(
      *backend_, [&](Client& c) -> R<std::vector<vuv::TemporalDriftRow>> {
        auto params = window_params(agent_id_hash, baseline);
        params.push_back(Param::timestamptz(comparison.since));
        params.push_back(Param::timestamptz(comparison.until));
        auto predicate = scope_predicate_pg(scope, "cohort_scope", "cohort_target_id", 5);
        append(params, std::move(predicate.params));
        std::vector<vuv::TemporalDriftRow> out;
        for (const auto& source : analytics::NUMERIC_METRICS) {
          const std::string sql = fmt::format(
              "SELECT AVG(CASE WHEN ts >= $2 AND ts < $3 THEN (payload->>'{0}')::float8 END) AS base_m, "
              "VAR_SAMP(CASE WHEN ts >= $2 AND ts < $3 THEN (payload->>'{0}')::float8 END) AS base_v, COUNT(*) FILTER "
              "(WHERE ts >= $2 AND ts < $3 AND payload ? '{0}') AS base_n, AVG(CASE WHEN ts >= $4 AND ts < $5 THEN "
              "(payload->>'{0}')::float8 END) AS comp_m, VAR_SAMP(CASE WHEN ts >= $4 AND ts < $5 THEN "
              "(payload->>'{0}')::float8 END) AS comp_v, COUNT(*) FILTER (WHERE ts >= $4 AND ts < $5 AND payload ? "
              "'{0}') AS comp_n FROM zuzadezuz.trace_events WHERE agent_id_hash = $1 AND event_type = '{1}' AND "
              "payload ? '{0}' AND {2} AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5))",
              source.field, source.event_type, predicate.sql);
          auto rows = PG_TRY(run_one(c, "temporal_drift query", sql, params));
          const Row row = rows.row(0);
          const auto nb = PG_TRY(get<std::int64_t>(row, "base_n"));
          const auto nc = PG_TRY(get<std::int64_t>(row, "comp_n"));
          if (nb == 0 || nc == 0) continue;
          const double mb = PG_TRY(get<std::optional<double>>(row, "base_m")).value_or(0.0);
          const double mc = PG_TRY(get<std::optional<double>>(row, "comp_m")).value_or(0.0);
          const double vb = PG_TRY(get<std::optional<double>>(row, "base_v")).value_or(0.0);
          const double vc = PG_TRY(get<std::optional<double>>(row, "comp_v")).value_or(0.0);
          out.push_back(analytics::drift_row(source.metric, baseline, comparison, nb, mb, vb, nc, mc, vc));
        }
        return out;
      });
}

// ---- conscience override rates ----

R<std::vector<vuv::OverrideRateRow>> PostgresReadEngine::conscience_override_rates(std::string deployment_domain,
                                                                                   vuv::TimeWindow window,
                                                                                   vuv::CallerScope scope) const {
  std::int64_t null_agent_rows = 0, unreadable = 0;
  auto result = with_client<std::vector<vuv::OverrideRateRow>>(
      *backend_, [&](Client& c) -> R<std::vector<vuv::OverrideRateRow>> {
        auto params = window_params(deployment_domain, window);
        auto predicate = scope_predicate_pg(scope, "cohort_scope", "cohort_target_id", 3);
        append(params, std::move(predicate.params));
        const std::string sql = fmt::format(
            "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
            "deployment_domain, trace_id, BOOL_OR( (event_type = 'CONSCIENCE_RESULT' AND {1}) ) AS was_overridden, "
            "COUNT(*) FILTER (WHERE event_type = 'CONSCIENCE_RESULT' AND {2}) AS bad FROM zuzadezuz.trace_events "
            "WHERE deployment_domain = $1 AND ts >= $2 AND ts < $3 AND {0} GROUP BY agent_id_hash, trace_id ), "
            "per_agent AS ( SELECT agent_id_hash, MIN(agent_name) AS agent_name, MIN(deployment_domain) AS "
            "deployment_domain, SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END)::bigint AS override_count, "
            "COUNT(*)::bigint AS trace_count, SUM(bad)::bigint AS bad_n FROM per_trace GROUP BY agent_id_hash ), dom "
            "AS ( SELECT SUM(override_count) FILTER (WHERE agent_id_hash IS NOT NULL)::float8 / NULLIF(SUM(trace_count) "
            "FILTER (WHERE agent_id_hash IS NOT NULL), 0)::float8 AS domain_avg_rate FROM per_agent ) SELECT "
            "pa.agent_id_hash, pa.agent_name, pa.deployment_domain, pa.override_count, pa.trace_count, pa.bad_n, CASE "
            "WHEN pa.trace_count = 0 THEN 0.0::float8 ELSE pa.override_count::float8 / pa.trace_count::float8 END AS "
            "override_rate, COALESCE(d.domain_avg_rate, 0.0::float8) AS domain_avg_rate FROM per_agent pa CROSS JOIN "
            "dom d ORDER BY override_rate DESC, pa.agent_id_hash ASC",
            predicate.sql, guarded_bool("action_was_overridden"), unreadable_bool("action_was_overridden"));
        auto rows = PG_TRY(run(c, "conscience_override_rates", sql, params));
        std::vector<vuv::OverrideRateRow> out;
        out.reserve(static_cast<std::size_t>(rows.size()));
        for (int i = 0; i < rows.size(); ++i) {
          const Row row = rows.row(i);
          vuv::OverrideRateRow o;
          o.override_rate = PG_TRY(get<double>(row, "override_rate"));
          o.domain_avg_rate = PG_TRY(get<double>(row, "domain_avg_rate"));
          o.multiple_of_domain_avg = analytics::multiple_of(o.override_rate, o.domain_avg_rate);
          unreadable += PG_TRY(get<std::int64_t>(row, "bad_n"));
          const auto id = PG_TRY(get<std::optional<std::string>>(row, "agent_id_hash"));
          o.override_count = PG_TRY(get<std::int64_t>(row, "override_count"));
          o.trace_count = PG_TRY(get<std::int64_t>(row, "trace_count"));
          if (!id) {
            null_agent_rows += o.trace_count;
            continue;
          }
          o.agent_id_hash = *id;
          o.agent_name = PG_TRY(get<std::optional<std::string>>(row, "agent_name"));
          o.deployment_domain = PG_TRY(get<std::optional<std::string>>(row, "deployment_domain"));
          out.push_back(std::move(o));
        }
        return out;
      });
  if (result) log_left_out("conscience_override_rates", null_agent_rows, unreadable);
  return result;
}

}  // namespace dadur_persist::store::postgres
