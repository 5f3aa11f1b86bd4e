-- Leader election between processes of one deployment for a named singleton, by heartbeat age.
-- Times are UTC in one RFC 3339 form, so the staleness test compares text.
CREATE TABLE shared_instance_leases (
    instance_name     TEXT PRIMARY KEY,
    owner_pid         INTEGER NOT NULL,
    owner_hostname    TEXT NOT NULL,
    acquired_at       TEXT NOT NULL,
    last_heartbeat_at TEXT NOT NULL,
    -- Grows on every takeover, so a holder whose heartbeat no longer matches knows it lost.
    lease_version     INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX shared_instance_leases_heartbeat_idx ON shared_instance_leases (last_heartbeat_at);
