-- Content-addressed blob store, keyed by the SHA-256 of the stored bytes. Exactly one body
-- column matches the storage kind.
-- first_seen_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS federation_blobs (
    sha256        BLOB PRIMARY KEY CHECK (length(sha256) = 32),
    storage_kind  TEXT NOT NULL CHECK (storage_kind IN ('inline', 's3', 'external_url')),
    bytes_inline  BLOB,
    external_ref  TEXT,
    size_bytes    INTEGER NOT NULL CHECK (size_bytes >= 0),
    media_type    TEXT,
    first_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    regions_held  TEXT NOT NULL DEFAULT '[]',
    CHECK ((storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
           OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL))
);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes ON federation_blobs (size_bytes);
CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at ON federation_blobs (first_seen_at DESC);
