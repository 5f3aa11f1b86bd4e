-- Subscribers' signed receipts for stream chunks: proof of delivery, not of consumption.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_stream_delivery_receipts (
    stream_id         TEXT NOT NULL,
    subscriber_key_id TEXT NOT NULL,
    epoch             BIGINT NOT NULL DEFAULT 0,
    k                 BIGINT NOT NULL,
    chunk_root        BYTEA NOT NULL CHECK (octet_length(chunk_root) = 32),
    signature_blob    BYTEA NOT NULL,
    received_at       TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON zuzadezuz.federation_stream_delivery_receipts (stream_id, k);
