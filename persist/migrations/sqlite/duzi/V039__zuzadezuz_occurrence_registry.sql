-- Liveness of the running occurrences of an agent: live while expires_at lies in the future.
CREATE TABLE IF NOT EXISTS zuzadezuz_occurrence_registry (
    occurrence_id  TEXT PRIMARY KEY,
    identity       TEXT NOT NULL,
    registered_at  TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    expires_at     TEXT NOT NULL,
    metadata       TEXT
);

CREATE INDEX IF NOT EXISTS occurrence_registry_identity_live
    ON zuzadezuz_occurrence_registry (identity, expires_at);
