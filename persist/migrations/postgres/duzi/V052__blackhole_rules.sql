-- Durable deny list of the transport, keyed by identity hash. No link to federation_keys: an
-- address may be hostile before any identity is bound to it.
BEGIN;

CREATE TABLE IF NOT EXISTS zuzadezuz.blackhole_rules (
    identity_hash    BYTEA NOT NULL PRIMARY KEY,
    "until"          TIMESTAMPTZ,
    reason           TEXT,
    added_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    hits             BIGINT NOT NULL DEFAULT 0,
    persist_row_hash TEXT NOT NULL
);

-- The prune of expired rules never visits the permanent ones.
CREATE INDEX IF NOT EXISTS idx_blackhole_until
    ON zuzadezuz.blackhole_rules ("until") WHERE "until" IS NOT NULL;

COMMIT;
