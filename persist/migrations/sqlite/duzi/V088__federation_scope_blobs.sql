-- Opaque ciphertext symbols of records the caller encrypted at community, family or self scope.
-- Never federated; evicted by least recent use and capacity alone. The writer supplies both
-- times.
CREATE TABLE IF NOT EXISTS federation_scope_blobs (
    record_id        BLOB NOT NULL,
    symbol_index     INTEGER NOT NULL CHECK (symbol_index >= 0),
    nonce            BLOB NOT NULL,
    ciphertext       BLOB NOT NULL,
    tag              BLOB NOT NULL,
    group_dek_epoch  INTEGER NOT NULL CHECK (group_dek_epoch >= 0),
    admitted_at      TEXT NOT NULL,
    last_accessed_at TEXT NOT NULL,
    PRIMARY KEY (record_id, symbol_index)
);

CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_admitted
    ON federation_scope_blobs (admitted_at ASC);
CREATE INDEX IF NOT EXISTS idx_federation_scope_blobs_accessed
    ON federation_scope_blobs (last_accessed_at ASC);
