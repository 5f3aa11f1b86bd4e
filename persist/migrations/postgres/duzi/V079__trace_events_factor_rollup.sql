-- The hourly scoring-factor rollup as a TimescaleDB continuous aggregate, built only where
-- TimescaleDB is installed. Self and family scopes are never folded in. V081 replaces the
-- aggregate with plain tables everywhere.
DO $$
DECLARE
    conn_text TEXT;
    job_id    INTEGER;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        RAISE NOTICE 'V079: timescaledb absent — skipping trace_events_factor_rollup_1h (rollup is a PG-only acceleration; aggregate_scoring_factors_* fall through to direct aggregation).';
        RETURN;
    END IF;

    IF EXISTS (SELECT 1 FROM timescaledb_information.continuous_aggregates
               WHERE view_schema = 'zuzadezuz' AND view_name = 'trace_events_factor_rollup_1h') THEN
        RAISE NOTICE 'V079: trace_events_factor_rollup_1h already exists — no-op.';
        RETURN;
    END IF;

    -- TimescaleDB refuses to create a continuous aggregate inside a transaction block, and this
    -- migration runs inside one: the view is created through a second connection.
    CREATE EXTENSION IF NOT EXISTS dblink;
    conn_text := 'dbname=' || current_database() || ' user=' || current_user;

    PERFORM dblink_exec(conn_text, $cagg$
        CREATE MATERIALIZED VIEW zuzadezuz.trace_events_factor_rollup_1h
        WITH (timescaledb.continuous) AS
        SELECT time_bucket(INTERVAL '1 hour', ts) AS bucket_start,
               agent_id_hash,
               deployment_domain,
               cohort_scope,
               cohort_target_id,
               COUNT(DISTINCT trace_id) AS trace_count,
               COALESCE(SUM((payload->>'csdma_plausibility_score')::float8), 0) AS csdma_sum,
               COUNT((payload->>'csdma_plausibility_score')::float8) AS csdma_n,
               COALESCE(SUM((payload->>'idma_k_eff')::float8), 0) AS k_eff_sum,
               COUNT((payload->>'idma_k_eff')::float8) AS k_eff_n,
               COALESCE(SUM((payload->>'idma_correlation_risk')::float8), 0) AS correlation_risk_sum,
               COUNT((payload->>'idma_correlation_risk')::float8) AS correlation_risk_n,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE event_type = 'CONSCIENCE_RESULT'
                     AND (payload->>'action_was_overridden')::boolean) AS override_trace_count,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE (payload->>'idma_fragility_flag')::boolean) AS fragility_trace_count,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE event_type = 'CONSCIENCE_RESULT'
                     AND NOT (payload->>'conscience_passed')::boolean) AS conscience_fail_trace_count,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE event_type = 'CONSCIENCE_RESULT'
                     AND NOT (payload->>'entropy_passed')::boolean) AS entropy_fail_trace_count,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE event_type = 'CONSCIENCE_RESULT'
                     AND NOT (payload->>'coherence_passed')::boolean) AS coherence_fail_trace_count,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE event_type = 'CONSCIENCE_RESULT'
                     AND NOT (payload->>'optimization_veto_passed')::boolean) AS optimization_veto_fail_trace_count,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE event_type = 'CONSCIENCE_RESULT'
                     AND NOT (payload->>'epistemic_humility_passed')::boolean) AS epistemic_humility_fail_trace_count,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE audit_sequence_number IS NOT NULL) AS audit_seq_trace_count,
               COUNT(DISTINCT trace_id) FILTER (
                   WHERE audit_signature IS NOT NULL) AS audit_sig_trace_count
        FROM zuzadezuz.trace_events
        WHERE cohort_scope NOT IN ('self', 'family')
        GROUP BY time_bucket(INTERVAL '1 hour', ts), agent_id_hash, deployment_domain, cohort_scope,
                 cohort_target_id
        WITH NO DATA
    $cagg$);

    SELECT j INTO job_id
    FROM dblink(conn_text, $policy$
        SELECT add_continuous_aggregate_policy('zuzadezuz.trace_events_factor_rollup_1h',
                                               start_offset => INTERVAL '7 days',
                                               end_offset => INTERVAL '1 hour',
                                               schedule_interval => INTERVAL '10 minutes')
    $policy$) AS t(j INTEGER);

    RAISE NOTICE 'V079: created continuous aggregate trace_events_factor_rollup_1h (schedule interval 10 minutes).';
END
$$;
