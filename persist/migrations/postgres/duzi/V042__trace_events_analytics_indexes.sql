-- Covering indexes for the divergence query: one partial index per (score, event type), seek
-- columns first, then the columns the query reads, the extracted score last, so the query runs
-- from the index alone. A query is served only when it repeats the score expression and the
-- member test character for character. INCLUDE admits plain columns only, hence the score as a
-- trailing key column.
CREATE INDEX IF NOT EXISTS trace_events_an_csdma
    ON zuzadezuz.trace_events
       (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'csdma_plausibility_score')::float8))
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'csdma_plausibility_score';
CREATE INDEX IF NOT EXISTS trace_events_an_dsdma
    ON zuzadezuz.trace_events
       (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'dsdma_domain_alignment')::float8))
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'dsdma_domain_alignment';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff
    ON zuzadezuz.trace_events
       (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_k_eff')::float8))
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_k_eff';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr
    ON zuzadezuz.trace_events
       (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_correlation_risk')::float8))
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_correlation_risk';

-- Trace summaries group by trace in index order without sorting the table.
CREATE INDEX IF NOT EXISTS trace_events_an_trace_summary
    ON zuzadezuz.trace_events (trace_id, ts)
    INCLUDE (event_type, agent_id_hash, cost_usd);
