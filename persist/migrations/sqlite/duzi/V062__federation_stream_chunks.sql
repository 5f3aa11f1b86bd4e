-- Positions of live-stream chunks; each chunk is a blob of its own. The key is the stream's
-- append-only guarantee: a taken position cannot be written again.
-- created_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS federation_stream_chunks (
    stream_id  TEXT NOT NULL,
    seq        INTEGER NOT NULL,
    chunk_sha  BLOB NOT NULL CHECK (length(chunk_sha) = 32),
    epoch      INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    sealed_at  TEXT,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch
    ON federation_stream_chunks (stream_id, epoch);
