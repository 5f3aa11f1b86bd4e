-- Outputs of the post-ingest content pipeline, as JSON text. NULL extracted_features means no
-- pipeline ran for the row (rows stored before this migration keep NULL).
ALTER TABLE trace_events ADD COLUMN extracted_features TEXT;
ALTER TABLE trace_events ADD COLUMN classifications TEXT;
ALTER TABLE trace_events ADD COLUMN pipeline_metadata TEXT;
