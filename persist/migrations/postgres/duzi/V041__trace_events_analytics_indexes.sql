-- Range indexes for analytics and counts that select one agent or one deployment domain within
-- a half-open time window (the deduplication index places ts last and cannot serve them).
CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts
    ON zuzadezuz.trace_events (agent_id_hash, ts);
CREATE INDEX IF NOT EXISTS trace_events_domain_ts
    ON zuzadezuz.trace_events (deployment_domain, ts);
