-- De-duplicated incident records of agents, pinned to a tenant.
BEGIN;

CREATE TABLE IF NOT EXISTS zuzadezuz.incident_records (
    incident_id        UUID PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL
        CONSTRAINT incident_records_severity_check
        CHECK (severity IN ('info', 'warning', 'error', 'critical')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    correlation_keys   JSONB NOT NULL DEFAULT '[]'::jsonb,
    state              TEXT NOT NULL
        CONSTRAINT incident_records_state_check
        CHECK (state IN ('open', 'investigating', 'resolved', 'closed')),
    first_seen_at      TIMESTAMPTZ NOT NULL,
    last_seen_at       TIMESTAMPTZ NOT NULL,
    resolved_at        TIMESTAMPTZ,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash   TEXT NOT NULL,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS incident_open_recent
    ON zuzadezuz.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating');
CREATE INDEX IF NOT EXISTS incident_correlation_gin
    ON zuzadezuz.incident_records USING GIN (correlation_keys);
CREATE INDEX IF NOT EXISTS incident_first_seen
    ON zuzadezuz.incident_records (tenant_id, first_seen_at);

COMMIT;
