-- Signed attestations that move rows of one kind from pending to the canonical tier.
-- target_ids is a JSON array of UUID strings; readers expand it at query time.
-- created_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS kavrinode_promotion_attestations (
    attestation_id            TEXT PRIMARY KEY,
    target_kind               TEXT NOT NULL
        CHECK (target_kind IN ('contribution', 'vote', 'moderation_event', 'slashing_attestation',
                               'reconsideration_attestation')),
    target_ids                TEXT NOT NULL,
    attested_by               TEXT NOT NULL,
    aggregate_evidence        TEXT NOT NULL,
    attested_at               TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL,
    created_at                TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind
    ON kavrinode_promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by
    ON kavrinode_promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at
    ON kavrinode_promotion_attestations (attested_at);
