-- Roll-up tier of telemetry summary nodes: six-hour "basic" summaries roll up into daily,
-- weekly and monthly tiers. Existing rows are all basic summaries or non-summary nodes.
ALTER TABLE kavrigraph.nodes
    ADD COLUMN IF NOT EXISTS consolidation_level TEXT NOT NULL DEFAULT 'basic'
        CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly'));

-- The latest summary of a tier for a metric. period_start stays text: a cast to a time type is
-- not immutable; RFC 3339 times with a normalised offset sort as text in time order.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period
    ON kavrigraph.nodes (node_type, consolidation_level, (attributes->>'metric_name'),
                         (attributes->>'period_start') DESC)
    WHERE node_type = 'tsdb_summary';
