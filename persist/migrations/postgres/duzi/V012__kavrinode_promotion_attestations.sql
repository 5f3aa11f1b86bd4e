-- Signed attestations that move rows of one kind from pending to the canonical tier.
BEGIN;

CREATE TABLE IF NOT EXISTS kavrinode.promotion_attestations (
    attestation_id            UUID PRIMARY KEY,
    target_kind               TEXT NOT NULL
        CHECK (target_kind IN ('contribution', 'vote', 'moderation_event', 'slashing_attestation',
                               'reconsideration_attestation')),
    target_ids                UUID[] NOT NULL,
    attested_by               TEXT NOT NULL,
    aggregate_evidence        JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    created_at                TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

COMMENT ON TABLE kavrinode.promotion_attestations IS
    'promotes the rows named in target_ids, all of target_kind, to the canonical tier';

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind
    ON kavrinode.promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by
    ON kavrinode.promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at
    ON kavrinode.promotion_attestations (attested_at);
-- Which attestation promoted a given row.
CREATE INDEX IF NOT EXISTS promotion_attestations_target_ids_gin
    ON kavrinode.promotion_attestations USING GIN (target_ids);

COMMIT;
