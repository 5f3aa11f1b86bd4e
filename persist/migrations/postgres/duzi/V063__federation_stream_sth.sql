-- Producer-signed tree heads of each stream's transparency log, one per stream and size.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_stream_sth (
    stream_id          TEXT NOT NULL,
    tree_size          BIGINT NOT NULL,
    epoch              BIGINT NOT NULL DEFAULT 0,
    root_hash          BYTEA NOT NULL CHECK (octet_length(root_hash) = 32),
    signed_at          TIMESTAMPTZ NOT NULL,
    producer_key_id    TEXT NOT NULL,
    signature_blob     BYTEA NOT NULL,
    witness_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size
    ON zuzadezuz.federation_stream_sth (stream_id, tree_size DESC);
