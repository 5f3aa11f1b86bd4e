-- Provenance of composites: each folds N items of one level into one item of the next.
CREATE TABLE IF NOT EXISTS zuzadezuz.content_aggregation (
    aggregate_content_id  TEXT PRIMARY KEY,
    source_corpus_kind    TEXT NOT NULL,
    aggregation_level     BIGINT NOT NULL,
    fan_in                BIGINT NOT NULL,
    member_commitment     TEXT NOT NULL,
    -- The wire payload, stored byte for byte and never parsed.
    aggregation_meta      BYTEA NOT NULL,
    aggregated_at_unix_ms BIGINT NOT NULL
);

CREATE INDEX IF NOT EXISTS content_aggregation_level_recency
    ON zuzadezuz.content_aggregation (aggregation_level, aggregated_at_unix_ms);
