-- Content-addressed blob store, keyed by the SHA-256 of the stored bytes. Exactly one body
-- column matches the storage kind.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_blobs (
    sha256        BYTEA PRIMARY KEY CHECK (octet_length(sha256) = 32),
    storage_kind  TEXT NOT NULL
        CONSTRAINT federation_blobs_storage_kind_check
        CHECK (storage_kind IN ('inline', 's3', 'external_url')),
    bytes_inline  BYTEA,
    external_ref  TEXT,
    size_bytes    BIGINT NOT NULL CHECK (size_bytes >= 0),
    media_type    TEXT,
    first_seen_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    regions_held  TEXT[] NOT NULL DEFAULT '{}',
    CONSTRAINT federation_blobs_storage_kind_columns_match CHECK (
        (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL)
    )
);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes ON zuzadezuz.federation_blobs (size_bytes);
CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at
    ON zuzadezuz.federation_blobs (first_seen_at DESC);
