-- Raw telemetry observations (short-lived, fast writes) and the per-period locks of the
-- telemetry roll-up.
-- Times default to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of datetime('now', 'subsec')
-- (UTC, milliseconds); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS kavrigraph_telemetry_metrics (
    metric_id   TEXT PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id   TEXT NOT NULL,
    value       REAL NOT NULL,
    labels      TEXT NOT NULL DEFAULT '{}',
    observed_at TEXT NOT NULL,
    expires_at  TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS telemetry_window
    ON kavrigraph_telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON kavrigraph_telemetry_metrics (expires_at);

CREATE TABLE IF NOT EXISTS kavrigraph_consolidation_locks (
    period_start TEXT NOT NULL,
    period_end   TEXT NOT NULL,
    tenant_id    TEXT NOT NULL,
    locked_by    TEXT NOT NULL,
    locked_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at
    ON kavrigraph_consolidation_locks (locked_at);
