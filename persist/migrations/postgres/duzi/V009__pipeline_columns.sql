-- Outputs of the post-ingest content pipeline. NULL extracted_features means no pipeline ran
-- for the row (rows stored before this migration keep NULL).
BEGIN;

ALTER TABLE zuzadezuz.trace_events
    ADD COLUMN IF NOT EXISTS extracted_features JSONB,
    ADD COLUMN IF NOT EXISTS classifications    JSONB,
    ADD COLUMN IF NOT EXISTS pipeline_metadata  JSONB;

COMMIT;
