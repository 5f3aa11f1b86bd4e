-- Opaque ciphertext symbols of records the caller encrypted at community, family or self scope.
-- Never federated; evicted by least recent use and capacity alone.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_scope_blobs (
    record_id        BYTEA NOT NULL,
    symbol_index     INTEGER NOT NULL CHECK (symbol_index >= 0),
    nonce            BYTEA NOT NULL,
    ciphertext       BYTEA NOT NULL,
    tag              BYTEA NOT NULL,
    group_dek_epoch  BIGINT NOT NULL CHECK (group_dek_epoch >= 0),
    admitted_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (record_id, symbol_index)
);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_admitted
    ON zuzadezuz.federation_scope_blobs (admitted_at ASC);
CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_accessed
    ON zuzadezuz.federation_scope_blobs (last_accessed_at ASC);
