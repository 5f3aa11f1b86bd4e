-- Access tracking for the eviction sweeper: oldest-then-coldest blobs first.
ALTER TABLE zuzadezuz.federation_blobs
    ADD COLUMN IF NOT EXISTS last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW();
ALTER TABLE zuzadezuz.federation_blobs
    ADD COLUMN IF NOT EXISTS access_count BIGINT NOT NULL DEFAULT 0;

-- Existing blobs count as untouched since their first insert.
UPDATE zuzadezuz.federation_blobs
   SET last_accessed_at = first_seen_at
 WHERE last_accessed_at >= first_seen_at;

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON zuzadezuz.federation_blobs (last_accessed_at ASC, access_count ASC);
