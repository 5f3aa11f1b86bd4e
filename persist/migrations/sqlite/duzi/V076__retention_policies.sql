-- The operator's per-table retention settings for the pressure-gated retention sweeper.
-- table_name and time_column end up in SQL text; their users check them as strict identifiers.
-- The writer supplies updated_at (RFC 3339, UTC).
CREATE TABLE retention_policies (
    table_name             TEXT PRIMARY KEY,
    time_column            TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs          INTEGER NOT NULL,
    pressure_trigger_bytes INTEGER,
    pressure_target_bytes  INTEGER,
    interval_secs          INTEGER NOT NULL,
    updated_at             TEXT NOT NULL
);
