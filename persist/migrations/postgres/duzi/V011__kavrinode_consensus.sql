-- Consensus substrate: contributions and the votes, ledgers and adjudication chain that hang off
-- them. The schema holds no foreign key into zuzadezuz.
BEGIN;

CREATE SCHEMA IF NOT EXISTS kavrinode;

CREATE TABLE IF NOT EXISTS kavrinode.contributions (
    contribution_id           UUID PRIMARY KEY,
    contribution_type         TEXT NOT NULL
        CHECK (contribution_type IN ('deferral_request', 'deferral_response', 'proposal',
                                     'wa_candidacy', 'expertise_attestation', 'moderation_event',
                                     'reconsideration_request')),
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    subject_kind              TEXT NOT NULL,
    author_id                 TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    witness_set               JSONB,
    submitted_at              TIMESTAMPTZ NOT NULL,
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
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

COMMENT ON TABLE kavrinode.contributions IS
    'common envelope of every consensus contribution, discriminated by contribution_type and subject_kind';
COMMENT ON COLUMN kavrinode.contributions.author_id IS
    'base64url Ed25519 public key of the contributor; the key that made signature';

CREATE INDEX IF NOT EXISTS contributions_type ON kavrinode.contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON kavrinode.contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON kavrinode.contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON kavrinode.contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical
    ON kavrinode.contributions (is_canonical, canonicalized_at) WHERE is_canonical = TRUE;

CREATE TABLE IF NOT EXISTS kavrinode.votes (
    vote_id                   UUID PRIMARY KEY,
    contribution_id           UUID REFERENCES kavrinode.contributions (contribution_id),
    voter_id                  TEXT NOT NULL,
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    cast_at                   TIMESTAMPTZ NOT NULL,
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
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS votes_contribution
    ON kavrinode.votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON kavrinode.votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON kavrinode.votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON kavrinode.votes (cast_at);

CREATE TABLE IF NOT EXISTS kavrinode.credits_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    subject                  TEXT NOT NULL,
    balance                  DOUBLE PRECISION NOT NULL DEFAULT 0,
    last_update_contribution UUID REFERENCES kavrinode.contributions (contribution_id),
    last_updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON kavrinode.credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON kavrinode.credits_ledger (domain, language);

CREATE TABLE IF NOT EXISTS kavrinode.expertise_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    expertise                DOUBLE PRECISION NOT NULL DEFAULT 0
        CHECK (expertise >= 0 AND expertise <= 1),
    is_active                BOOLEAN NOT NULL DEFAULT FALSE,
    last_updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_update_contribution UUID REFERENCES kavrinode.contributions (contribution_id),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON kavrinode.expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON kavrinode.expertise_ledger (domain, language);
CREATE INDEX IF NOT EXISTS expertise_routable
    ON kavrinode.expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = TRUE;

CREATE TABLE IF NOT EXISTS kavrinode.moderation_events (
    moderation_id             UUID PRIMARY KEY,
    target_contributor        TEXT NOT NULL,
    accuser_id                TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    filed_at                  TIMESTAMPTZ NOT NULL,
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
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS moderation_target ON kavrinode.moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON kavrinode.moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON kavrinode.moderation_events (filed_at);

CREATE TABLE IF NOT EXISTS kavrinode.slashing_attestations (
    slashing_id               UUID PRIMARY KEY,
    moderation_id             UUID NOT NULL REFERENCES kavrinode.moderation_events (moderation_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   JSONB NOT NULL,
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
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON kavrinode.slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON kavrinode.slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON kavrinode.slashing_attestations (attested_at);

-- The decision lies with the reconsideration attestation, so requests have no canonical pair.
CREATE TABLE IF NOT EXISTS kavrinode.reconsideration_requests (
    request_id                UUID PRIMARY KEY,
    slashing_id               UUID NOT NULL REFERENCES kavrinode.slashing_attestations (slashing_id),
    requester_id              TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    requested_at              TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing
    ON kavrinode.reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester
    ON kavrinode.reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS kavrinode.reconsideration_attestations (
    reconsideration_id        UUID PRIMARY KEY,
    request_id                UUID NOT NULL REFERENCES kavrinode.reconsideration_requests (request_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   JSONB NOT NULL,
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
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request
    ON kavrinode.reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator
    ON kavrinode.reconsideration_attestations (adjudicator_id);

COMMIT;
