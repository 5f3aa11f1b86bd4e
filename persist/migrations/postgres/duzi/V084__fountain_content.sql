-- Fountain-coded content: the signed manifest, always kept, and the symbols, which may be
-- evicted under pressure, the highest retention priority first.
CREATE TABLE IF NOT EXISTS zuzadezuz.content_manifest (
    content_id              TEXT NOT NULL,
    corpus_kind             TEXT NOT NULL,
    manifest_version        INTEGER NOT NULL,
    n_source                BIGINT NOT NULL,
    k_repair                BIGINT NOT NULL,
    symbol_size             BIGINT NOT NULL,
    original_content_length BIGINT NOT NULL,
    min_viable_symbols      BIGINT NOT NULL,
    symbol_hashes           JSONB NOT NULL,
    envelope                JSONB NOT NULL,
    signature               TEXT NOT NULL,
    -- A classical-only manifest is not admitted.
    signature_ml_dsa_65     TEXT NOT NULL,
    pqc_key_id              TEXT NOT NULL,
    admitted_at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (content_id, corpus_kind)
);

-- Symbols belong to a content id; no foreign key ties them to a manifest.
CREATE TABLE IF NOT EXISTS zuzadezuz.content_symbols (
    content_id         TEXT NOT NULL,
    symbol_id          BIGINT NOT NULL,
    retention_priority SMALLINT NOT NULL,
    symbol_bytes       BYTEA NOT NULL,
    PRIMARY KEY (content_id, symbol_id)
);

CREATE INDEX IF NOT EXISTS content_symbols_evict
    ON zuzadezuz.content_symbols (content_id, retention_priority);
