-- This deployment's own view of a federation peer. A hard removal of the key takes the
-- metadata with it.
BEGIN;

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_peer_metadata (
    key_id             TEXT NOT NULL PRIMARY KEY
        REFERENCES zuzadezuz.federation_keys (key_id) ON DELETE CASCADE,
    alias              TEXT,
    trust              TEXT NOT NULL DEFAULT 'untrusted'
        CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes              TEXT,
    policy_blob        JSONB,
    transport_identity TEXT,
    removed_at         TIMESTAMPTZ,
    inserted_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    persist_row_hash   TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_trust
    ON zuzadezuz.federation_peer_metadata (trust) WHERE removed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_fpm_alias
    ON zuzadezuz.federation_peer_metadata (alias) WHERE alias IS NOT NULL;

COMMIT;
