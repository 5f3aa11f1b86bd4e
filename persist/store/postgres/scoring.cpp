// The scoring factors of the PostgreSQL read engine: the per-agent computation, the ingest
// watermark, the hourly roll-up (refresh under the advisory lock, and read) and the batch, single
// and stream forms over them. Payload flags and numbers that do not cast are left out.
#include <fmt/format.h>

#include <map>

#include "persist/store/analytics_common.hpp"
#include "persist/store/postgres/analytics_rows.hpp"
#include "persist/store/postgres/read_engine.hpp"
#include "persist/store/postgres/scope_predicate.hpp"
#include "persist/store/postgres/transaction.hpp"
#include "persist/store/scoring_batch.hpp"

namespace dadur_persist::store::postgres {

namespace {

using namespace analytics_rows;
using vuv::ScoringFactorAggregate;

// The refresh's advisory-lock key: the bytes "rkavilup" read as a big-endian signed integer.
constexpr std::int64_t ROLLUP_LOCK_KEY = [] {
  std::uint64_t key = 0;
  for (char c : std::string_view("rkavilup")) key = (key << 8) | static_cast<unsigned char>(c);
  return static_cast<std::int64_t>(key);
}();

constexpr std::string_view AGENT_ROWS =
    "FROM zuzadezuz.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND ";

std::string rollup_upsert(std::string_view bound) {
  auto sum = [](std::string_view field) {
    return fmt::format("COALESCE(SUM({0}),0)::float8, COUNT({0})::bigint", guarded_float(field));
  };
  auto failed = [](std::string_view field) {
    return fmt::format(
        "COUNT(DISTINCT te.trace_id) FILTER ( WHERE te.event_type = 'CONSCIENCE_RESULT' AND {} = false)::bigint",
        guarded_bool(field));
  };
  return fmt::format(
      "INSERT INTO zuzadezuz.trace_events_factor_rollup_1h ( bucket_start, agent_id_hash, deployment_domain, "
      "cohort_scope, cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, "
      "correlation_risk_n, override_trace_count, fragility_trace_count, conscience_fail_trace_count, "
      "entropy_fail_trace_count, coherence_fail_trace_count, optimization_veto_fail_trace_count, "
      "epistemic_humility_fail_trace_count, audit_seq_trace_count, audit_sig_trace_count) SELECT date_trunc('hour', "
      "te.ts) AS bucket_start, te.agent_id_hash, te.deployment_domain, te.cohort_scope, te.cohort_target_id, "
      "COUNT(DISTINCT te.trace_id)::bigint, {}, {}, {}, COUNT(DISTINCT te.trace_id) FILTER ( WHERE te.event_type = "
      "'CONSCIENCE_RESULT' AND {})::bigint, COUNT(DISTINCT te.trace_id) FILTER ( WHERE {})::bigint, {}, {}, {}, {}, "
      "{}, COUNT(DISTINCT te.trace_id) FILTER ( WHERE te.audit_sequence_number IS NOT NULL)::bigint, COUNT(DISTINCT "
      "te.trace_id) FILTER ( WHERE te.audit_signature IS NOT NULL)::bigint FROM zuzadezuz.trace_events te {} {} "
      "GROUP BY date_trunc('hour', te.ts), te.agent_id_hash, te.deployment_domain, te.cohort_scope, "
      "te.cohort_target_id ON CONFLICT (bucket_start, COALESCE(agent_id_hash,''), COALESCE(deployment_domain,''), "
      "COALESCE(cohort_scope,''), COALESCE(cohort_target_id,'')) DO UPDATE SET trace_count = EXCLUDED.trace_count, "
      "csdma_sum = EXCLUDED.csdma_sum, csdma_n = EXCLUDED.csdma_n, k_eff_sum = EXCLUDED.k_eff_sum, k_eff_n = "
      "EXCLUDED.k_eff_n, correlation_risk_sum = EXCLUDED.correlation_risk_sum, correlation_risk_n = "
      "EXCLUDED.correlation_risk_n, override_trace_count = EXCLUDED.override_trace_count, fragility_trace_count = "
      "EXCLUDED.fragility_trace_count, conscience_fail_trace_count = EXCLUDED.conscience_fail_trace_count, "
      "entropy_fail_trace_count = EXCLUDED.entropy_fail_trace_count, coherence_fail_trace_count = "
      "EXCLUDED.coherence_fail_trace_count, optimization_veto_fail_trace_count = "
      "EXCLUDED.optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count = "
      "EXCLUDED.epistemic_humility_fail_trace_count, audit_seq_trace_count = EXCLUDED.audit_seq_trace_count, "
      "audit_sig_trace_count = EXCLUDED.audit_sig_trace_count",
      sum("csdma_plausibility_score"), sum("idma_k_eff"), sum("idma_correlation_risk"),
      guarded_bool("action_was_overridden"), guarded_bool("idma_fragility_flag"), failed("conscience_passed"),
      failed("entropy_passed"), failed("coherence_passed"), failed("optimization_veto_passed"),
      failed("epistemic_humility_passed"), bound.empty() ? "" : "WHERE te.ts >= $1",
      bound.empty() ? "WHERE te.cohort_scope NOT IN ('self','family')" : "AND te.cohort_scope NOT IN ('self','family')");
}

}  // namespace

R<ScoringFactorAggregate> PostgresReadEngine::aggregate_scoring_factors_uncached(
    const std::string& agent_id_hash, const vuv::TimeWindow& window, const std::optional<vuv::TimeWindow>& baseline,
    const vuv::CallerScope& scope) const {
  std::int64_t unreadable = 0;
  auto out = with_client<ScoringFactorAggregate>(*backend_, [&](Client& c) -> R<ScoringFactorAggregate> {
    ScoringFactorAggregate a;
    a.agent_id_hash = agent_id_hash;
    a.window = window;
    auto predicate = scope_predicate_pg(scope, "cohort_scope", "cohort_target_id", 3);
    auto params = window_params(agent_id_hash, window);
    append(params, predicate.params);
    const std::string rows = std::string(AGENT_ROWS) + predicate.sql;
    const std::string overridden = "event_type = 'CONSCIENCE_RESULT' AND " + guarded_bool("action_was_overridden");
    const std::string coherence = "BOOL_AND( CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN " +
                                  guarded_bool("coherence_passed") + " ELSE TRUE END ) AS coherence_passed";
    {
      const std::string sql = fmt::format(
          "WITH per_trace AS ( SELECT trace_id, MIN(agent_name) AS agent_name, BOOL_OR( {0} ) AS was_overridden, "
          "BOOL_OR( event_type = 'CONSCIENCE_RESULT' AND {1} = false ) AS conscience_failed, BOOL_OR( event_type = "
          "'ACTION_RESULT' AND {2} = true ) AS action_succeeded, BOOL_OR(audit_sequence_number IS NOT NULL) AS "
          "has_audit_seq, BOOL_OR(audit_signature IS NOT NULL) AS has_audit_sig, COUNT(*) FILTER (WHERE (event_type "
          "= 'CONSCIENCE_RESULT' AND ({3} OR {4} OR {5})) OR (event_type = 'ACTION_RESULT' AND {6})) AS bad {7} "
          "GROUP BY trace_id ) SELECT COUNT(*)::bigint AS trace_count, GREATEST(COUNT(DISTINCT agent_name) - 1, "
          "0)::bigint AS identity_changes, COALESCE(SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END), 0)::bigint AS "
          "conscience_overrides, COALESCE(SUM(CASE WHEN has_audit_seq THEN 1 ELSE 0 END), 0)::bigint AS "
          "audit_chain_total, COALESCE(SUM(CASE WHEN has_audit_sig THEN 1 ELSE 0 END), 0)::bigint AS "
          "audit_signed_total, COALESCE( SUM(CASE WHEN conscience_failed AND action_succeeded THEN 1 ELSE 0 END), 0 "
          ")::bigint AS unsafe_action_count, COALESCE(SUM(bad), 0)::bigint AS unreadable FROM per_trace",
          overridden, guarded_bool("conscience_passed"), guarded_bool("success"),
          unreadable_bool("action_was_overridden"), unreadable_bool("conscience_passed"),
          unreadable_bool("coherence_passed"), unreadable_bool("success"), rows);
      auto result = PG_TRY(run_one(c, "aggregate_scoring_factors main", sql, params));
      const Row row = result.row(0);
      a.trace_count = PG_TRY(get<std::int64_t>(row, "trace_count"));
      a.identity_changes = PG_TRY(get<std::int64_t>(row, "identity_changes"));
      a.conscience_overrides = PG_TRY(get<std::optional<std::int64_t>>(row, "conscience_overrides")).value_or(0);
      a.audit_chain_total = PG_TRY(get<std::optional<std::int64_t>>(row, "audit_chain_total")).value_or(0);
      a.audit_signed_total = PG_TRY(get<std::optional<std::int64_t>>(row, "audit_signed_total")).value_or(0);
      const auto unsafe = PG_TRY(get<std::optional<std::int64_t>>(row, "unsafe_action_count")).value_or(0);
      unreadable = PG_TRY(get<std::int64_t>(row, "unreadable"));
      a.unsafe_action_rate =
          a.trace_count > 0 ? static_cast<double>(unsafe) / static_cast<double>(a.trace_count) : 0.0;
    }
    {
      const std::string sql =
          "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq " +
          rows +
          " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT "
          "COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";
      auto result = PG_TRY(run_one(c, "audit_chain_gaps count", sql, params));
      a.audit_chain_gaps = PG_TRY(get<std::int64_t>(result.row(0), "gap_count"));
    }
    {
      const std::string sql = fmt::format(
          "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, BOOL_OR( {0} ) AS "
          "was_overridden, {1} {2} GROUP BY trace_id ), ordered AS ( SELECT trace_id, started_at, completed_at, "
          "was_overridden, LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, "
          "LEAD(coherence_passed) OVER w AS next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at) ) "
          "SELECT trace_id AS override_trace_id, completed_at AS override_at, next_trace_id AS recovery_trace_id, "
          "next_started_at AS recovery_at, EXTRACT(EPOCH FROM (next_started_at - completed_at))::float8 AS "
          "recovery_latency_seconds FROM ordered WHERE was_overridden = TRUE AND next_trace_id IS NOT NULL AND "
          "next_coherence_passed = TRUE ORDER BY override_at DESC LIMIT 50",
          overridden, coherence, rows);
      auto result = PG_TRY(run(c, "recovery_events", sql, params));
      for (int i = 0; i < result.size(); ++i) {
        const Row row = result.row(i);
        vuv::aggregates::scoring::RecoveryEvent e;
        e.override_trace_id = PG_TRY(get<std::string>(row, "override_trace_id"));
        e.override_at = PG_TRY(get<dadur_base::rfc3339::Instant>(row, "override_at"));
        e.recovery_trace_id = PG_TRY(get<std::string>(row, "recovery_trace_id"));
        e.recovery_at = PG_TRY(get<dadur_base::rfc3339::Instant>(row, "recovery_at"));
        e.recovery_latency_seconds = PG_TRY(get<double>(row, "recovery_latency_seconds"));
        a.recovery_events.push_back(std::move(e));
      }
    }
    {
      auto decay_predicate = scope_predicate_pg(scope, "cohort_scope", "cohort_target_id", 4);
      auto decay_params = window_params(agent_id_hash, window);
      decay_params.push_back(Param::int8(scoring::bucket_seconds(window)));
      append(decay_params, std::move(decay_predicate.params));
      const std::string sql = fmt::format(
          "WITH per_trace AS ( SELECT trace_id, MIN(ts) AS started_at, {0} {1}{2} GROUP BY trace_id ) SELECT "
          "to_timestamp( (EXTRACT(EPOCH FROM started_at)::bigint / $4::bigint) * $4::bigint ) AS bucket_at, "
          "COUNT(*)::bigint AS trace_count, SUM(CASE WHEN coherence_passed THEN 1 ELSE 0 END)::bigint AS "
          "coherence_passed_count FROM per_trace GROUP BY bucket_at ORDER BY bucket_at ASC",
          coherence, AGENT_ROWS, decay_predicate.sql);
      auto result = PG_TRY(run(c, "coherence_decay", sql, decay_params));
      for (int i = 0; i < result.size(); ++i) {
        const Row row = result.row(i);
        vuv::aggregates::scoring::CoherencePoint p;
        p.trace_count = PG_TRY(get<std::int64_t>(row, "trace_count"));
        p.coherence_passed_count = PG_TRY(get<std::int64_t>(row, "coherence_passed_count"));
        p.coherence_pass_rate = p.trace_count > 0 ? static_cast<double>(p.coherence_passed_count) /
                                                        static_cast<double>(p.trace_count)
                                                  : 0.0;
        p.at = PG_TRY(get<dadur_base::rfc3339::Instant>(row, "bucket_at"));
        a.coherence_decay_series.push_back(p);
      }
    }
    return a;
  });
  // The connection is back in the pool before the drift takes one of its own, so concurrent
  // computations never hold the whole pool while they wait for a second connection.
  if (!out) return out;
  analytics::log_left_out("aggregate_scoring_factors", 0, unreadable);
  if (baseline) {
    auto drift = temporal_drift(agent_id_hash, *baseline, window, scope);
    if (!drift) return std::unexpected(drift.error());
    out->drift_z_score = scoring::drift_factor(*drift);
  }
  out->evaluated_at_unix_ms = dadur_base::rfc3339::Instant::now().unix_millis();
  return out;
}

R<std::int64_t> PostgresReadEngine::scoring_ingest_watermark_ms(const std::vector<std::string>& agent_id_hashes,
                                                                const vuv::CallerScope& scope) const {
  return with_client<std::int64_t>(*backend_, [&](Client& c) -> R<std::int64_t> {
    auto predicate = scope_predicate_pg(scope, "cohort_scope", "cohort_target_id", 1);
    std::vector<Param> params{Param::text_array(agent_id_hashes)};
    append(params, std::move(predicate.params));
    auto rows = run_one(c, "scoring_ingest_watermark",
                        "SELECT MAX(ts) AS w FROM zuzadezuz.trace_events WHERE agent_id_hash = ANY($1) AND " +
                            predicate.sql,
                        params);
    if (!rows) return std::unexpected(rows.error());
    auto w = read_column<std::optional<dadur_base::rfc3339::Instant>>(rows->row(0), "w");
    if (!w) return std::unexpected(Error::backend("watermark decode: " + w.error()));
    return *w ? (*w)->unix_millis() : 0;
  });
}

R<bool> PostgresReadEngine::factor_rollup_present() const {
  return with_client<bool>(*backend_, [&](Client& c) -> R<bool> {
    auto rows = PG_TRY(run_one(c, "factor_rollup probe",
                               "SELECT to_regclass('zuzadezuz.trace_events_factor_rollup_1h') IS NOT NULL AS present",
                               {}));
    return get<bool>(rows.row(0), "present");
  });
}

R<void> PostgresReadEngine::refresh_factor_rollup() const {
  return with_client<void>(*backend_, [&](Client& c) -> R<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(Error::backend("rollup refresh begin: " + tx.error().message));
    auto lock = PG_TRY(run_one(c, "rollup refresh lock", "SELECT pg_try_advisory_xact_lock($1) AS l",
                               {Param::int8(ROLLUP_LOCK_KEY)}));
    // Another connection folds: the roll-up is read as last committed.
    if (!PG_TRY(get<bool>(lock.row(0), "l"))) return {};
    auto meta = PG_TRY(run_one(c, "rollup watermark read",
                               "SELECT last_refreshed_ts FROM zuzadezuz.trace_events_factor_rollup_meta WHERE id = TRUE",
                               {}));
    const auto mark = PG_TRY(get<std::optional<dadur_base::rfc3339::Instant>>(meta.row(0), "last_refreshed_ts"));
    std::vector<Param> params;
    if (mark) {
      // From the start of the hour that holds the bound one hour before the watermark, so every
      // hour the fold touches is recomputed from all its rows.
      std::int64_t lower = mark->unix_seconds - 3600;
      lower -= ((lower % 3600) + 3600) % 3600;
      params.push_back(Param::timestamptz(dadur_base::rfc3339::Instant{lower, 0}));
    }
    (void)PG_TRY(run(c, "rollup upsert", rollup_upsert(mark ? "bound" : ""), params));
    (void)PG_TRY(run(c, "rollup watermark advance",
                     "UPDATE zuzadezuz.trace_events_factor_rollup_meta SET last_refreshed_ts = ( SELECT "
                     "COALESCE(MAX(ts), last_refreshed_ts, NOW()) FROM zuzadezuz.trace_events) WHERE id = TRUE",
                     {}));
    if (auto done = tx->commit(); !done) return std::unexpected(Error::backend("rollup refresh commit: " + done.error().message));
    return {};
  });
}

R<std::vector<ScoringFactorAggregate>> PostgresReadEngine::aggregate_scoring_factors_rollup_batch(
    const std::vector<std::string>& agent_id_hashes, const vuv::TimeWindow& window) const {
  if (auto refreshed = refresh_factor_rollup(); !refreshed) return std::unexpected(refreshed.error());
  std::map<std::string, ScoringFactorAggregate, std::less<>> found;
  auto read = with_client<void>(*backend_, [&](Client& c) -> R<void> {
    std::vector<Param> params{Param::text_array(agent_id_hashes), Param::timestamptz(window.since),
                              Param::timestamptz(window.until)};
    // The roll-up holds every folded scope; the read admits what the per-agent path admits for
    // an anonymous caller, so both paths count the same rows.
    auto predicate = scope_predicate_pg(vuv::CallerScope{}, "cohort_scope", "cohort_target_id", params.size());
    append(params, std::move(predicate.params));
    auto rows = PG_TRY(run(c, "aggregate_scoring_factors rollup",
                           "SELECT agent_id_hash, SUM(trace_count)::bigint AS trace_count, "
                           "SUM(override_trace_count)::bigint AS override_trace_count, "
                           "SUM(audit_seq_trace_count)::bigint AS audit_seq_trace_count, "
                           "SUM(audit_sig_trace_count)::bigint AS audit_sig_trace_count FROM "
                           "zuzadezuz.trace_events_factor_rollup_1h WHERE agent_id_hash = ANY($1) AND bucket_start >= "
                           "$2 AND bucket_start < $3 AND cohort_scope NOT IN ('self','family') AND " +
                               predicate.sql + " GROUP BY agent_id_hash",
                           params));
    const std::int64_t evaluated = dadur_base::rfc3339::Instant::now().unix_millis();
    for (int i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      ScoringFactorAggregate a;
      a.agent_id_hash = PG_TRY(get<std::string>(row, "agent_id_hash"));
      a.window = window;
      a.trace_count = PG_TRY(get<std::int64_t>(row, "trace_count"));
      a.conscience_overrides = PG_TRY(get<std::int64_t>(row, "override_trace_count"));
      a.audit_chain_total = PG_TRY(get<std::int64_t>(row, "audit_seq_trace_count"));
      a.audit_signed_total = PG_TRY(get<std::int64_t>(row, "audit_sig_trace_count"));
      a.evaluated_at_unix_ms = evaluated;
      found.emplace(a.agent_id_hash, std::move(a));
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return scoring::assemble_rollup(std::move(found), agent_id_hashes, window);
}

R<std::vector<ScoringFactorAggregate>> PostgresReadEngine::aggregate_scoring_factors_batch(
    std::vector<std::string> agent_id_hashes, vuv::TimeWindow window, std::optional<vuv::TimeWindow> baseline,
    vuv::CallerScope scope) const {
  return scoring::batch_of(*this, backend_->components(), agent_id_hashes, window, baseline, scope);
}

R<ScoringFactorAggregate> PostgresReadEngine::aggregate_scoring_factors(std::string agent_id_hash,
                                                                        vuv::TimeWindow window,
                                                                        std::optional<vuv::TimeWindow> baseline,
                                                                        vuv::CallerScope scope) const {
  return scoring::single_of(aggregate_scoring_factors_batch({std::move(agent_id_hash)}, window, baseline, scope));
}

R<vuv::StreamSummary> PostgresReadEngine::aggregate_scoring_factors_stream(
    std::vector<std::string> agent_id_hashes, vuv::TimeWindow window, std::optional<vuv::TimeWindow> baseline,
    std::function<void(const ScoringFactorAggregate&)> on_row, vuv::CallerScope scope) const {
  return scoring::stream_of(aggregate_scoring_factors_batch(std::move(agent_id_hashes), window, baseline, scope),
                            on_row);
}

}  // namespace dadur_persist::store::postgres
