-- Fountain-coded content: the signed manifest, always kept, and the symbols, which may be
-- evicted under pressure, the highest retention priority first. The writer supplies
-- admitted_at (RFC 3339, UTC).
CREATE TABLE IF NOT EXISTS content_manifest (
    content_id              TEXT NOT NULL,
    corpus_kind             TEXT NOT NULL,
    manifest_version        INTEGER NOT NULL,
    n_source                INTEGER NOT NULL,
    k_repair                INTEGER NOT NULL,
    symbol_size             INTEGER NOT NULL,
    original_content_length INTEGER NOT NULL,
    min_viable_symbols      INTEGER NOT NULL,
    symbol_hashes           TEXT NOT NULL,
    envelope                TEXT NOT NULL,
    signature               TEXT NOT NULL,
    -- A classical-only manifest is not admitted.
    signature_ml_dsa_65     TEXT NOT NULL,
    pqc_key_id              TEXT NOT NULL,
    admitted_at             TEXT NOT NULL,
    PRIMARY KEY (content_id, corpus_kind)
);

-- Symbols belong to a content id; no foreign key ties them to a manifest.
CREATE TABLE IF NOT EXISTS content_symbols (
    content_id         TEXT NOT NULL,
    symbol_id          INTEGER NOT NULL,
    retention_priority INTEGER NOT NULL,
    symbol_bytes       BLOB NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict ON content_symbols (content_id, retention_priority);
