-- Roll-up tier of telemetry summary nodes: six-hour "basic" summaries roll up into daily,
-- weekly and monthly tiers. Writers keep to the four tiers; this dialect has no check on them.
ALTER TABLE kavrigraph_nodes ADD COLUMN consolidation_level TEXT NOT NULL DEFAULT 'basic';

-- The latest summary of a tier for a metric; period_start stays text, which sorts in time
-- order for RFC 3339 times with a normalised offset.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period
    ON kavrigraph_nodes (node_type, consolidation_level, json_extract(attributes, '$.metric_name'),
                         json_extract(attributes, '$.period_start'))
    WHERE node_type = 'tsdb_summary';
