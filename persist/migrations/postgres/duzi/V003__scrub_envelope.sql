-- The storing node's scrub envelope on each event row: the hash of the content before
-- scrubbing and the node's signature over the scrubbed row.
ALTER TABLE zuzadezuz.trace_events
    ADD COLUMN IF NOT EXISTS original_content_hash TEXT,
    ADD COLUMN IF NOT EXISTS scrub_signature       TEXT,
    ADD COLUMN IF NOT EXISTS scrub_key_id          TEXT,
    ADD COLUMN IF NOT EXISTS scrub_timestamp       TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS trace_events_scrub_key
    ON zuzadezuz.trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;
