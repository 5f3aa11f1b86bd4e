-- Leader election between processes of one deployment for a named singleton, by heartbeat age.
CREATE TABLE IF NOT EXISTS zuzadezuz.shared_instance_leases (
    instance_name     TEXT PRIMARY KEY,
    owner_pid         INTEGER NOT NULL,
    owner_hostname    TEXT NOT NULL,
    acquired_at       TIMESTAMPTZ NOT NULL,
    last_heartbeat_at TIMESTAMPTZ NOT NULL,
    -- Grows on every takeover, so a holder whose heartbeat no longer matches knows it lost.
    lease_version     BIGINT NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS shared_instance_leases_heartbeat_idx
    ON zuzadezuz.shared_instance_leases (last_heartbeat_at);
