-- Erasure tombstone: an erased agent's detections lose the columns that link them to its traces
-- and keep their analytics columns. Checks over NULL columns pass, so tombstones satisfy them.
BEGIN;

ALTER TABLE zuzadezuz_derived.detection_events
    ALTER COLUMN trace_id DROP NOT NULL,
    ALTER COLUMN body_sha256 DROP NOT NULL,
    ALTER COLUMN canonical_bytes DROP NOT NULL;

ALTER TABLE zuzadezuz_derived.detection_events ADD COLUMN IF NOT EXISTS erased_at TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS detection_events_erased_at
    ON zuzadezuz_derived.detection_events (erased_at) WHERE erased_at IS NOT NULL;

COMMIT;
