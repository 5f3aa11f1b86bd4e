-- De-duplicated incident records of agents, pinned to a tenant.
-- created_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS zuzadezuz_incident_records (
    incident_id        TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL
        CONSTRAINT incident_records_severity_check
        CHECK (severity IN ('info', 'warning', 'error', 'critical')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    correlation_keys   TEXT NOT NULL DEFAULT '[]',
    state              TEXT NOT NULL
        CONSTRAINT incident_records_state_check
        CHECK (state IN ('open', 'investigating', 'resolved', 'closed')),
    first_seen_at      TEXT NOT NULL,
    last_seen_at       TEXT NOT NULL,
    resolved_at        TEXT,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash   TEXT NOT NULL,
    created_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS incident_open_recent
    ON zuzadezuz_incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating');
CREATE INDEX IF NOT EXISTS incident_first_seen
    ON zuzadezuz_incident_records (tenant_id, first_seen_at);
