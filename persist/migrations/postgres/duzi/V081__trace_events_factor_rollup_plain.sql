-- The hourly scoring-factor rollup as plain tables in every database: numerators and
-- denominators per hour, agent, domain, scope and scope target (never rates or means), and a
-- single-row watermark of the highest ts already folded in. Self and family scopes are never
-- folded in. The read engine refreshes the rollup lazily; this migration only lays it down,
-- first removing the continuous aggregate V079 may have built.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        IF EXISTS (SELECT 1 FROM timescaledb_information.continuous_aggregates
                   WHERE view_schema = 'zuzadezuz' AND view_name = 'trace_events_factor_rollup_1h') THEN
            BEGIN
                PERFORM remove_continuous_aggregate_policy('zuzadezuz.trace_events_factor_rollup_1h');
            EXCEPTION WHEN OTHERS THEN
                NULL;
            END;
            DROP MATERIALIZED VIEW zuzadezuz.trace_events_factor_rollup_1h CASCADE;
            RAISE NOTICE 'V081: dropped legacy timescaledb CAGG trace_events_factor_rollup_1h.';
        END IF;
    END IF;

    IF EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
               WHERE n.nspname = 'zuzadezuz' AND c.relname = 'trace_events_factor_rollup_1h'
                 AND c.relkind NOT IN ('r', 'p')) THEN
        DROP MATERIALIZED VIEW IF EXISTS zuzadezuz.trace_events_factor_rollup_1h CASCADE;
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS zuzadezuz.trace_events_factor_rollup_1h (
    bucket_start                        TIMESTAMPTZ NOT NULL,
    agent_id_hash                       TEXT,
    deployment_domain                   TEXT,
    cohort_scope                        TEXT,
    cohort_target_id                    TEXT,
    trace_count                         BIGINT NOT NULL DEFAULT 0,
    csdma_sum                           DOUBLE PRECISION NOT NULL DEFAULT 0,
    csdma_n                             BIGINT NOT NULL DEFAULT 0,
    k_eff_sum                           DOUBLE PRECISION NOT NULL DEFAULT 0,
    k_eff_n                             BIGINT NOT NULL DEFAULT 0,
    correlation_risk_sum                DOUBLE PRECISION NOT NULL DEFAULT 0,
    correlation_risk_n                  BIGINT NOT NULL DEFAULT 0,
    override_trace_count                BIGINT NOT NULL DEFAULT 0,
    fragility_trace_count               BIGINT NOT NULL DEFAULT 0,
    conscience_fail_trace_count         BIGINT NOT NULL DEFAULT 0,
    entropy_fail_trace_count            BIGINT NOT NULL DEFAULT 0,
    coherence_fail_trace_count          BIGINT NOT NULL DEFAULT 0,
    optimization_veto_fail_trace_count  BIGINT NOT NULL DEFAULT 0,
    epistemic_humility_fail_trace_count BIGINT NOT NULL DEFAULT 0,
    audit_seq_trace_count               BIGINT NOT NULL DEFAULT 0,
    audit_sig_trace_count               BIGINT NOT NULL DEFAULT 0
);

-- The refresh upsert's conflict target: NULL grouping values form one key, not many.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_key
    ON zuzadezuz.trace_events_factor_rollup_1h
       (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''),
        COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, ''));
CREATE INDEX IF NOT EXISTS trace_events_factor_rollup_1h_agent_bucket
    ON zuzadezuz.trace_events_factor_rollup_1h (agent_id_hash, bucket_start);

CREATE TABLE IF NOT EXISTS zuzadezuz.trace_events_factor_rollup_meta (
    id                BOOLEAN PRIMARY KEY DEFAULT TRUE
        CONSTRAINT trace_events_factor_rollup_meta_singleton CHECK (id),
    last_refreshed_ts TIMESTAMPTZ
);

-- Replaying keeps the watermark.
INSERT INTO zuzadezuz.trace_events_factor_rollup_meta (id, last_refreshed_ts)
VALUES (TRUE, NULL)
ON CONFLICT (id) DO NOTHING;
