-- Positions of live-stream chunks; each chunk is a blob of its own. The key is the stream's
-- append-only guarantee: a taken position cannot be written again.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_stream_chunks (
    stream_id  TEXT NOT NULL,
    seq        BIGINT NOT NULL,
    chunk_sha  BYTEA NOT NULL CHECK (octet_length(chunk_sha) = 32),
    epoch      BIGINT NOT NULL DEFAULT 0,
    size_bytes BIGINT NOT NULL CHECK (size_bytes >= 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    sealed_at  TIMESTAMPTZ,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch
    ON zuzadezuz.federation_stream_chunks (stream_id, epoch);
