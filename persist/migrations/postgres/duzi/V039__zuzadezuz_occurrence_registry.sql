-- Liveness of the running occurrences of an agent: live while expires_at lies in the future.
CREATE TABLE IF NOT EXISTS zuzadezuz.occurrence_registry (
    occurrence_id  TEXT PRIMARY KEY,
    identity       TEXT NOT NULL,
    registered_at  TIMESTAMPTZ NOT NULL,
    last_heartbeat TIMESTAMPTZ NOT NULL,
    expires_at     TIMESTAMPTZ NOT NULL,
    metadata       JSONB
);

CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live
    ON zuzadezuz.occurrence_registry (identity, expires_at);
