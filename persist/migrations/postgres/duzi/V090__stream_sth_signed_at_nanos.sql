-- A tree head's timestamp is signed to the nanosecond, but TIMESTAMPTZ keeps microseconds: the
-- sub-second nanoseconds are kept beside it so the signed timestamp can be rebuilt exactly.
-- NULL for heads stored before this column existed (read as stored).
ALTER TABLE zuzadezuz.federation_stream_sth
    ADD COLUMN IF NOT EXISTS signed_at_nanos BIGINT NULL
    CHECK (signed_at_nanos IS NULL OR (signed_at_nanos >= 0 AND signed_at_nanos < 2000000000));

COMMENT ON COLUMN zuzadezuz.federation_stream_sth.signed_at_nanos IS
    'Sub-second nanoseconds of the signed timestamp (signed_at keeps microseconds); NULL: signed_at as stored.';
