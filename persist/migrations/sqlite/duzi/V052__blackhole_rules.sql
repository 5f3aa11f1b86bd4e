-- Durable deny list of the transport, keyed by identity hash. No link to federation_keys: an
-- address may be hostile before any identity is bound to it.
CREATE TABLE IF NOT EXISTS blackhole_rules (
    identity_hash    BLOB NOT NULL PRIMARY KEY,
    "until"          TEXT,
    reason           TEXT,
    added_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    hits             INTEGER NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

-- The prune of expired rules never visits the permanent ones.
CREATE INDEX IF NOT EXISTS idx_blackhole_until ON blackhole_rules ("until") WHERE "until" IS NOT NULL;
