-- Covering indexes for the divergence query: one partial index per (score, event type), seek
-- columns first, then the columns the query reads, the extracted score last, so the query runs
-- from the index alone. A query is served only when it repeats the score expression and the
-- member test character for character (json_extract(payload, '$.member'), with the space after
-- the comma); the member test is what tells the two DMA_RESULTS indexes apart for the planner.
CREATE INDEX IF NOT EXISTS trace_events_an_csdma
    ON trace_events
       (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.csdma_plausibility_score'))
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_dsdma
    ON trace_events
       (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.dsdma_domain_alignment'))
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.dsdma_domain_alignment') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff
    ON trace_events
       (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_k_eff'))
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_k_eff') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr
    ON trace_events
       (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_correlation_risk'))
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_correlation_risk') IS NOT NULL;

-- Trace summaries group by trace in index order without sorting the table.
CREATE INDEX IF NOT EXISTS trace_events_an_trace_summary
    ON trace_events (trace_id, ts, event_type, agent_id_hash, cost_usd);
