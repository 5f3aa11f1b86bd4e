-- A tree head's timestamp is signed to the nanosecond: the sub-second nanoseconds are kept beside
-- signed_at so the signed timestamp can be rebuilt exactly whatever the text holds. NULL for heads
-- stored before this column existed (read as stored).
ALTER TABLE federation_stream_sth ADD COLUMN signed_at_nanos INTEGER NULL
    CHECK (signed_at_nanos IS NULL OR (signed_at_nanos >= 0 AND signed_at_nanos < 2000000000));
