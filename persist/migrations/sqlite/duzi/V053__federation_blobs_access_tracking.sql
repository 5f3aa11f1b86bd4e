-- Access tracking for the eviction sweeper: oldest-then-coldest blobs first. An added column
-- cannot take a computed default, so existing blobs are given their first_seen_at afterwards:
-- they count as untouched since their first insert. Writers set last_accessed_at on insert.
ALTER TABLE federation_blobs ADD COLUMN last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00+00:00';
ALTER TABLE federation_blobs ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;

UPDATE federation_blobs
   SET last_accessed_at = first_seen_at
 WHERE last_accessed_at = '1970-01-01T00:00:00+00:00';

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON federation_blobs (last_accessed_at ASC, access_count ASC);
