-- The operator's per-table retention settings for the pressure-gated retention sweeper.
-- table_name and time_column end up in SQL text; their users check them as strict identifiers.
CREATE TABLE IF NOT EXISTS zuzadezuz.retention_policies (
    table_name             TEXT PRIMARY KEY,
    time_column            TEXT NOT NULL DEFAULT 'ts',
    min_keep_secs          BIGINT NOT NULL,
    pressure_trigger_bytes BIGINT,
    pressure_target_bytes  BIGINT,
    interval_secs          BIGINT NOT NULL,
    updated_at             TIMESTAMPTZ NOT NULL
);
