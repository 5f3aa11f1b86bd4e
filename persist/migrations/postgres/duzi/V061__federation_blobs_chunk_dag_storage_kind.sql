-- Chunk-graph blobs: bytes_inline holds the canonical JSON chunk manifest.
ALTER TABLE zuzadezuz.federation_blobs DROP CONSTRAINT IF EXISTS federation_blobs_storage_kind_check;
ALTER TABLE zuzadezuz.federation_blobs
    ADD CONSTRAINT federation_blobs_storage_kind_check
        CHECK (storage_kind IN ('inline', 's3', 'external_url', 'chunk_dag'));

ALTER TABLE zuzadezuz.federation_blobs
    DROP CONSTRAINT IF EXISTS federation_blobs_storage_kind_columns_match;
ALTER TABLE zuzadezuz.federation_blobs
    ADD CONSTRAINT federation_blobs_storage_kind_columns_match CHECK (
        (storage_kind IN ('inline', 'chunk_dag') AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL)
    );
