// The scoring factors of the SQLite read engine: the per-agent computation, the ingest watermark,
// the hourly roll-up (fold and read) and the batch, single and stream forms over them.
#include <fmt/format.h>

#include <map>

#include "persist/store/analytics_common.hpp"
#include "persist/store/scoring_batch.hpp"
#include "persist/store/sqlite/analytics_rows.hpp"
#include "persist/store/sqlite/read_engine.hpp"
#include "persist/store/sqlite/scope_predicate.hpp"

namespace dadur_persist::store::sqlite {

namespace {

using namespace analytics_rows;
using vuv::ScoringFactorAggregate;

int col(const Statement& st, std::string_view name) { return st.column_index(name).value_or(-1); }

std::expected<std::int64_t, std::string> read_i64_named(const Statement& st, std::string_view name) {
  const int i = col(st, name);
  if (i < 0) return std::unexpected(fmt::format("invalid column name: {}", name));
  return read_i64(st, i);
}

// Runs a statement that yields one row and hands it to `read`.
template <class F>
std::expected<void, Error> one_row(Connection& c, const std::string& sql, const std::vector<Value>& values,
                                   std::string_view prepare_ctx, std::string_view ctx, F&& read) {
  auto st = prepare_bound(c, sql, values, prepare_ctx, ctx);
  if (!st) return std::unexpected(st.error());
  auto more = next_row(*st, ctx);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(ctx_error(ctx, "Query returned no rows"));
  return read(*st);
}

std::string placeholders(std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",?" : "?") + std::to_string(from + i);
  return out;
}

// The per-trace properties over one agent's admitted rows of the window; {} takes the predicate.
constexpr std::string_view AGENT_ROWS = "FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND ";

constexpr std::string_view ROLLUP_SUMS =
    "INSERT INTO trace_events_factor_rollup_1h ( bucket_start, agent_id_hash, deployment_domain, cohort_scope, "
    "cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, "
    "correlation_risk_n, override_trace_count, fragility_trace_count, conscience_fail_trace_count, "
    "entropy_fail_trace_count, coherence_fail_trace_count, optimization_veto_fail_trace_count, "
    "epistemic_humility_fail_trace_count, audit_seq_trace_count, audit_sig_trace_count) WITH per_trace AS ( SELECT "
    "strftime('%Y-%m-%dT%H:00:00Z', te.ts) AS bucket_start, te.agent_id_hash AS agent_id_hash, te.deployment_domain "
    "AS deployment_domain, te.cohort_scope AS cohort_scope, te.cohort_target_id AS cohort_target_id, te.trace_id AS "
    "trace_id, AVG(CASE WHEN json_extract(te.payload,'$.csdma_plausibility_score') IS NOT NULL THEN "
    "json_extract(te.payload,'$.csdma_plausibility_score') END) AS csdma_val, AVG(CASE WHEN "
    "json_extract(te.payload,'$.idma_k_eff') IS NOT NULL THEN json_extract(te.payload,'$.idma_k_eff') END) AS "
    "k_eff_val, AVG(CASE WHEN json_extract(te.payload,'$.idma_correlation_risk') IS NOT NULL THEN "
    "json_extract(te.payload,'$.idma_correlation_risk') END) AS corr_val, MAX(CASE WHEN "
    "te.event_type='CONSCIENCE_RESULT' AND json_extract(te.payload,'$.action_was_overridden')=1 THEN 1 ELSE 0 END) "
    "AS overridden, MAX(CASE WHEN json_extract(te.payload,'$.idma_fragility_flag')=1 THEN 1 ELSE 0 END) AS fragile, "
    "MAX(CASE WHEN te.event_type='CONSCIENCE_RESULT' AND json_extract(te.payload,'$.conscience_passed')=0 THEN 1 "
    "ELSE 0 END) AS conscience_fail, MAX(CASE WHEN te.event_type='CONSCIENCE_RESULT' AND "
    "json_extract(te.payload,'$.entropy_passed')=0 THEN 1 ELSE 0 END) AS entropy_fail, MAX(CASE WHEN "
    "te.event_type='CONSCIENCE_RESULT' AND json_extract(te.payload,'$.coherence_passed')=0 THEN 1 ELSE 0 END) AS "
    "coherence_fail, MAX(CASE WHEN te.event_type='CONSCIENCE_RESULT' AND "
    "json_extract(te.payload,'$.optimization_veto_passed')=0 THEN 1 ELSE 0 END) AS optimization_veto_fail, MAX(CASE "
    "WHEN te.event_type='CONSCIENCE_RESULT' AND json_extract(te.payload,'$.epistemic_humility_passed')=0 THEN 1 ELSE "
    "0 END) AS epistemic_humility_fail, MAX(CASE WHEN te.audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS "
    "has_audit_seq, MAX(CASE WHEN te.audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig, MAX(CASE WHEN "
    "json_extract(te.payload,'$.csdma_plausibility_score') IS NOT NULL THEN 1 ELSE 0 END) AS has_csdma, MAX(CASE "
    "WHEN json_extract(te.payload,'$.idma_k_eff') IS NOT NULL THEN 1 ELSE 0 END) AS has_k_eff, MAX(CASE WHEN "
    "json_extract(te.payload,'$.idma_correlation_risk') IS NOT NULL THEN 1 ELSE 0 END) AS has_corr FROM trace_events "
    "te WHERE te.cohort_scope NOT IN ('self','family') ";

constexpr std::string_view ROLLUP_GROUPS =
    " GROUP BY bucket_start, te.agent_id_hash, te.deployment_domain, te.cohort_scope, te.cohort_target_id, "
    "te.trace_id ) SELECT bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, COUNT(*) AS "
    "trace_count, COALESCE(SUM(csdma_val),0), SUM(has_csdma), COALESCE(SUM(k_eff_val),0), SUM(has_k_eff), "
    "COALESCE(SUM(corr_val),0), SUM(has_corr), SUM(overridden), SUM(fragile), SUM(conscience_fail), "
    "SUM(entropy_fail), SUM(coherence_fail), SUM(optimization_veto_fail), SUM(epistemic_humility_fail), "
    "SUM(has_audit_seq), SUM(has_audit_sig) FROM per_trace GROUP BY bucket_start, agent_id_hash, deployment_domain, "
    "cohort_scope, cohort_target_id ON CONFLICT (bucket_start, COALESCE(agent_id_hash,''), "
    "COALESCE(deployment_domain,''), COALESCE(cohort_scope,''), COALESCE(cohort_target_id,'')) DO UPDATE SET "
    "trace_count = excluded.trace_count, csdma_sum = excluded.csdma_sum, csdma_n = excluded.csdma_n, k_eff_sum = "
    "excluded.k_eff_sum, k_eff_n = excluded.k_eff_n, correlation_risk_sum = excluded.correlation_risk_sum, "
    "correlation_risk_n = excluded.correlation_risk_n, override_trace_count = excluded.override_trace_count, "
    "fragility_trace_count = excluded.fragility_trace_count, conscience_fail_trace_count = "
    "excluded.conscience_fail_trace_count, entropy_fail_trace_count = excluded.entropy_fail_trace_count, "
    "coherence_fail_trace_count = excluded.coherence_fail_trace_count, optimization_veto_fail_trace_count = "
    "excluded.optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count = "
    "excluded.epistemic_humility_fail_trace_count, audit_seq_trace_count = excluded.audit_seq_trace_count, "
    "audit_sig_trace_count = excluded.audit_sig_trace_count";

}  // namespace

R<ScoringFactorAggregate> SqliteReadEngine::aggregate_scoring_factors_uncached(
    const std::string& agent_id_hash, const vuv::TimeWindow& window, const std::optional<vuv::TimeWindow>& baseline,
    const vuv::CallerScope& scope) const {
  auto predicate = scope_predicate_sqlite(scope, "cohort_scope", "cohort_target_id", 3);
  auto values = window_values(agent_id_hash, window);
  append(values, predicate.values);
  const std::string rows = std::string(AGENT_ROWS) + predicate.sql;
  const std::string main_sql =
      "WITH per_trace AS ( SELECT trace_id, MIN(agent_name) AS agent_name, MAX(CASE WHEN event_type = "
      "'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS "
      "was_overridden, MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND json_extract(payload, "
      "'$.conscience_passed') = 0 THEN 1 ELSE 0 END) AS conscience_failed, MAX(CASE WHEN event_type = "
      "'ACTION_RESULT' AND json_extract(payload, '$.success') = 1 THEN 1 ELSE 0 END) AS action_succeeded, MAX(CASE "
      "WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, MAX(CASE WHEN audit_signature IS "
      "NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig " +
      rows +
      " GROUP BY trace_id ) SELECT COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS "
      "identity_changes, COALESCE(SUM(was_overridden), 0) AS conscience_overrides, COALESCE(SUM(has_audit_seq), 0) "
      "AS audit_chain_total, COALESCE(SUM(has_audit_sig), 0) AS audit_signed_total, COALESCE(SUM(CASE WHEN "
      "conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END), 0) AS unsafe_action_count FROM per_trace";
  const std::string gaps_sql =
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq " + rows +
      " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT COUNT(*) AS "
      "gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";
  const std::string recovery_sql =
      "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, MAX(CASE WHEN event_type "
      "= 'CONSCIENCE_RESULT' AND json_extract(payload, '$.action_was_overridden') = 1 THEN 1 ELSE 0 END) AS "
      "was_overridden, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, "
      "'$.coherence_passed') ELSE 1 END) AS coherence_passed " +
      rows +
      " GROUP BY trace_id ), ordered AS ( SELECT trace_id, started_at, completed_at, was_overridden, LEAD(trace_id) "
      "OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, LEAD(coherence_passed) OVER w AS "
      "next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at) ) SELECT trace_id AS "
      "override_trace_id, completed_at AS override_at, next_trace_id AS recovery_trace_id, next_started_at AS "
      "recovery_at FROM ordered WHERE was_overridden = 1 AND next_trace_id IS NOT NULL AND next_coherence_passed = 1 "
      "ORDER BY override_at DESC LIMIT 50";
  const std::int64_t b = scoring::bucket_seconds(window);
  const std::string decay_sql = fmt::format(
      "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' "
      "THEN json_extract(payload, '$.coherence_passed') ELSE 1 END) AS coherence_passed {} GROUP BY trace_id ) "
      "SELECT (CAST(strftime('%s', started_at) AS INTEGER) / {}) * {} AS bucket_epoch, COUNT(*) AS trace_count, "
      "SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 END) AS coherence_passed_count FROM per_trace GROUP BY "
      "bucket_epoch ORDER BY bucket_epoch ASC",
      rows, b, b);

  auto out = backend_->with_read_connection([&](Connection& c) -> R<ScoringFactorAggregate> {
    ScoringFactorAggregate a;
    a.agent_id_hash = agent_id_hash;
    a.window = window;
    constexpr std::string_view main_ctx = "aggregate_scoring_factors main";
    auto main = one_row(c, main_sql, values, "aggregate_scoring_factors main prepare", main_ctx,
                        [&](const Statement& st) -> std::expected<void, Error> {
                          a.trace_count = SQ_TRY(main_ctx, read_i64_named(st, "trace_count"));
                          a.identity_changes = SQ_TRY(main_ctx, read_i64_named(st, "identity_changes"));
                          a.conscience_overrides = SQ_TRY(main_ctx, read_i64_named(st, "conscience_overrides"));
                          a.audit_chain_total = SQ_TRY(main_ctx, read_i64_named(st, "audit_chain_total"));
                          a.audit_signed_total = SQ_TRY(main_ctx, read_i64_named(st, "audit_signed_total"));
                          const auto unsafe = SQ_TRY(main_ctx, read_i64_named(st, "unsafe_action_count"));
                          a.unsafe_action_rate = a.trace_count >= 1 ? static_cast<double>(unsafe) /
                                                                          static_cast<double>(a.trace_count)
                                                                    : 0.0;
                          return {};
                        });
    if (!main) return std::unexpected(main.error());
    constexpr std::string_view gaps_ctx = "aggregate_scoring_factors gaps";
    auto gaps = one_row(c, gaps_sql, values, "aggregate_scoring_factors gaps prepare", gaps_ctx,
                        [&](const Statement& st) -> std::expected<void, Error> {
                          a.audit_chain_gaps = SQ_TRY(gaps_ctx, read_i64_named(st, "gap_count"));
                          return {};
                        });
    if (!gaps) return std::unexpected(gaps.error());
    {
      constexpr std::string_view row_ctx = "aggregate_scoring_factors recovery row";
      auto st = prepare_bound(c, recovery_sql, values, "aggregate_scoring_factors recovery prepare",
                              "aggregate_scoring_factors recovery query");
      if (!st) return std::unexpected(st.error());
      while (true) {
        auto more = next_row(*st, row_ctx);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        vuv::aggregates::scoring::RecoveryEvent e;
        e.override_at = SQ_TRY(row_ctx, read_time(*st, col(*st, "override_at")));
        e.recovery_at = SQ_TRY(row_ctx, read_time(*st, col(*st, "recovery_at")));
        e.override_trace_id = SQ_TRY(row_ctx, read_text(*st, col(*st, "override_trace_id")));
        e.recovery_trace_id = SQ_TRY(row_ctx, read_text(*st, col(*st, "recovery_trace_id")));
        const std::int64_t ns = (e.recovery_at.unix_seconds - e.override_at.unix_seconds) * 1'000'000'000 +
                                (static_cast<std::int64_t>(e.recovery_at.nanos) - e.override_at.nanos);
        e.recovery_latency_seconds = static_cast<double>(ns / 1'000'000) / 1000.0;
        a.recovery_events.push_back(std::move(e));
      }
    }
    {
      constexpr std::string_view row_ctx = "aggregate_scoring_factors decay row";
      auto st = prepare_bound(c, decay_sql, values, "aggregate_scoring_factors decay prepare",
                              "aggregate_scoring_factors decay query");
      if (!st) return std::unexpected(st.error());
      while (true) {
        auto more = next_row(*st, row_ctx);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        vuv::aggregates::scoring::CoherencePoint p;
        const auto epoch = SQ_TRY(row_ctx, read_i64_named(*st, "bucket_epoch"));
        p.trace_count = SQ_TRY(row_ctx, read_i64_named(*st, "trace_count"));
        p.coherence_passed_count = SQ_TRY(row_ctx, read_i64_named(*st, "coherence_passed_count"));
        // The years the instant type holds: -262143..262143.
        if (epoch < -8'334'632'851'200 || epoch > 8'210'298'412'799) {
          return std::unexpected(ctx_error(row_ctx, fmt::format("bucket_epoch {} out of range", epoch)));
        }
        p.at = dadur_base::rfc3339::Instant{epoch, 0};
        p.coherence_pass_rate = p.trace_count > 0 ? static_cast<double>(p.coherence_passed_count) /
                                                        static_cast<double>(p.trace_count)
                                                  : 0.0;
        a.coherence_decay_series.push_back(p);
      }
    }
    a.evaluated_at_unix_ms = dadur_base::rfc3339::Instant::now().unix_millis();
    return a;
  });
  if (!out || !baseline) return out;
  auto drift = temporal_drift(agent_id_hash, *baseline, window, scope);
  if (!drift) return std::unexpected(drift.error());
  out->drift_z_score = scoring::drift_factor(*drift);
  return out;
}

R<std::int64_t> SqliteReadEngine::scoring_ingest_watermark_ms(const std::vector<std::string>& agent_id_hashes,
                                                              const vuv::CallerScope& scope) const {
  std::vector<Value> values(agent_id_hashes.begin(), agent_id_hashes.end());
  auto predicate = scope_predicate_sqlite(scope, "cohort_scope", "cohort_target_id", values.size());
  append(values, std::move(predicate.values));
  const std::string sql = "SELECT MAX(ts) AS w FROM trace_events WHERE agent_id_hash IN (" +
                          placeholders(1, agent_id_hashes.size()) + ") AND " + predicate.sql;
  return backend_->with_read_connection([&](Connection& c) -> R<std::int64_t> {
    constexpr std::string_view ctx = "scoring_ingest_watermark query";
    auto st = prepare_bound(c, sql, values, "scoring_ingest_watermark prepare", ctx);
    if (!st) return std::unexpected(st.error());
    auto more = next_row(*st, ctx);
    if (!more) return std::unexpected(more.error());
    if (!*more || st->column_storage(0) == Storage::Null) return std::int64_t{0};
    return SQ_TRY(ctx, read_time(*st, 0)).unix_millis();
  });
}

R<bool> SqliteReadEngine::factor_rollup_present() const {
  return backend_->with_read_connection([&](Connection& c) -> R<bool> {
    constexpr std::string_view ctx = "factor_rollup probe";
    auto st = prepare_bound(c,
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                            "'trace_events_factor_rollup_1h'",
                            {}, ctx, ctx);
    if (!st) return std::unexpected(st.error());
    auto more = next_row(*st, ctx);
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
    return SQ_TRY(ctx, read_i64(*st, 0)) > 0;
  });
}

R<void> SqliteReadEngine::refresh_factor_rollup() const {
  return backend_->with_connection([&](Connection& c) -> R<void> {
    // IMMEDIATE: the fold writes, and a read transaction that another process's commit overtook
    // could not be upgraded (it would fail at once instead of waiting its busy timeout).
    if (auto begun = c.execute_batch("BEGIN IMMEDIATE"); !begun) {
      return std::unexpected(ctx_error("rollup refresh begin", begun.error().message));
    }
    auto fold = [&]() -> R<void> {
      std::optional<std::string> mark;
      {
        constexpr std::string_view ctx = "rollup watermark read";
        auto st = prepare_bound(c, "SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1", {},
                                ctx, ctx);
        if (!st) return std::unexpected(st.error());
        auto more = next_row(*st, ctx);
        if (!more) return std::unexpected(more.error());
        if (*more) mark = SQ_TRY(ctx, read_opt_text(*st, 0));
      }
      std::vector<Value> values;
      std::string bound;
      if (mark) {
        auto at = parse_rfc3339(*mark);
        if (!at) {
          return std::unexpected(ctx_error("rollup watermark read", fmt::format("unreadable time \"{}\": {}", *mark,
                                                                                dadur_base::rfc3339::to_string(at.error()))));
        }
        // From the start of the hour that holds the bound one hour before the watermark, so
        // every hour the fold touches is recomputed from all its rows.
        std::int64_t lower = at->unix_seconds - 3600;
        lower -= ((lower % 3600) + 3600) % 3600;
        values.emplace_back(sqlite_time_text(dadur_base::rfc3339::Instant{lower, 0}));
        bound = "AND te.ts >= ?1";
      }
      const std::string upsert = std::string(ROLLUP_SUMS) + bound + std::string(ROLLUP_GROUPS);
      {
        auto st = prepare_bound(c, upsert, values, "rollup upsert", "rollup upsert");
        if (!st) return std::unexpected(st.error());
        while (true) {
          auto more = next_row(*st, "rollup upsert");
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
        }
      }
      if (auto advanced = c.execute_batch(
              "UPDATE trace_events_factor_rollup_meta SET last_refreshed_ts = ( SELECT COALESCE(MAX(ts), "
              "last_refreshed_ts) FROM trace_events) WHERE id = 1");
          !advanced) {
        return std::unexpected(ctx_error("rollup watermark advance", advanced.error().message));
      }
      if (auto done = c.execute_batch("COMMIT"); !done) {
        return std::unexpected(ctx_error("rollup refresh commit", done.error().message));
      }
      return {};
    };
    auto folded = fold();
    if (c.in_transaction()) (void)c.execute_batch("ROLLBACK");
    return folded;
  });
}

R<std::vector<ScoringFactorAggregate>> SqliteReadEngine::aggregate_scoring_factors_rollup_batch(
    const std::vector<std::string>& agent_id_hashes, const vuv::TimeWindow& window) const {
  if (auto refreshed = refresh_factor_rollup(); !refreshed) return std::unexpected(refreshed.error());
  const std::size_t n = agent_id_hashes.size();
  std::vector<Value> values(agent_id_hashes.begin(), agent_id_hashes.end());
  values.emplace_back(sqlite_time_text(window.since));
  values.emplace_back(sqlite_time_text(window.until));
  // The roll-up holds every folded scope; the read admits what the per-agent path admits for
  // an anonymous caller, so both paths count the same rows.
  auto predicate = scope_predicate_sqlite(vuv::CallerScope{}, "cohort_scope", "cohort_target_id", values.size());
  append(values, std::move(predicate.values));
  const std::string sql = fmt::format(
      "SELECT agent_id_hash, SUM(trace_count) AS trace_count, SUM(override_trace_count) AS override_trace_count, "
      "SUM(audit_seq_trace_count) AS audit_seq_trace_count, SUM(audit_sig_trace_count) AS audit_sig_trace_count FROM "
      "trace_events_factor_rollup_1h WHERE agent_id_hash IN ({}) AND bucket_start >= ?{} AND bucket_start < ?{} AND "
      "cohort_scope NOT IN ('self','family') AND {} GROUP BY agent_id_hash",
      placeholders(1, n), n + 1, n + 2, predicate.sql);
  const std::int64_t evaluated = dadur_base::rfc3339::Instant::now().unix_millis();
  std::map<std::string, ScoringFactorAggregate, std::less<>> found;
  auto read = backend_->with_read_connection([&](Connection& c) -> R<void> {
    constexpr std::string_view ctx = "aggregate_scoring_factors rollup";
    auto st = prepare_bound(c, sql, values, "aggregate_scoring_factors rollup prepare", ctx);
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = next_row(*st, ctx);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      ScoringFactorAggregate a;
      a.agent_id_hash = SQ_TRY(ctx, read_text(*st, col(*st, "agent_id_hash")));
      a.window = window;
      a.trace_count = SQ_TRY(ctx, read_i64_named(*st, "trace_count"));
      a.conscience_overrides = SQ_TRY(ctx, read_i64_named(*st, "override_trace_count"));
      a.audit_chain_total = SQ_TRY(ctx, read_i64_named(*st, "audit_seq_trace_count"));
      a.audit_signed_total = SQ_TRY(ctx, read_i64_named(*st, "audit_sig_trace_count"));
      a.evaluated_at_unix_ms = evaluated;
      found.emplace(a.agent_id_hash, std::move(a));
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return scoring::assemble_rollup(std::move(found), agent_id_hashes, window);
}

R<std::vector<ScoringFactorAggregate>> SqliteReadEngine::aggregate_scoring_factors_batch(
    std::vector<std::string> agent_id_hashes, vuv::TimeWindow window, std::optional<vuv::TimeWindow> baseline,
    vuv::CallerScope scope) const {
  return scoring::batch_of(*this, backend_->components(), agent_id_hashes, window, baseline, scope);
}

R<ScoringFactorAggregate> SqliteReadEngine::aggregate_scoring_factors(std::string agent_id_hash,
                                                                      vuv::TimeWindow window,
                                                                      std::optional<vuv::TimeWindow> baseline,
                                                                      vuv::CallerScope scope) const {
  return scoring::single_of(aggregate_scoring_factors_batch({std::move(agent_id_hash)}, window, baseline, scope));
}

R<vuv::StreamSummary> SqliteReadEngine::aggregate_scoring_factors_stream(
    std::vector<std::string> agent_id_hashes, vuv::TimeWindow window, std::optional<vuv::TimeWindow> baseline,
    std::function<void(const ScoringFactorAggregate&)> on_row, vuv::CallerScope scope) const {
  return scoring::stream_of(aggregate_scoring_factors_batch(std::move(agent_id_hashes), window, baseline, scope),
                            on_row);
}

}  // namespace dadur_persist::store::sqlite
