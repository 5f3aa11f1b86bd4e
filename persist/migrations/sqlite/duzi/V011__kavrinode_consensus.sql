-- Consensus substrate: contributions and the votes, ledgers and adjudication chain that hang off
-- them.
-- Times default to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of datetime('now', 'subsec')
-- (UTC, milliseconds); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS kavrinode_contributions (
    contribution_id           TEXT PRIMARY KEY,
    contribution_type         TEXT NOT NULL
        CHECK (contribution_type IN ('deferral_request', 'deferral_response', 'proposal',
                                     'wa_candidacy', 'expertise_attestation', 'moderation_event',
                                     'reconsideration_request')),
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    subject_kind              TEXT NOT NULL,
    author_id                 TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    witness_set               TEXT,
    submitted_at              TEXT NOT NULL,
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
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS contributions_type ON kavrinode_contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON kavrinode_contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON kavrinode_contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON kavrinode_contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical
    ON kavrinode_contributions (is_canonical, canonicalized_at) WHERE is_canonical = 1;

CREATE TABLE IF NOT EXISTS kavrinode_votes (
    vote_id                   TEXT PRIMARY KEY,
    contribution_id           TEXT REFERENCES kavrinode_contributions (contribution_id),
    voter_id                  TEXT NOT NULL,
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    cast_at                   TEXT NOT NULL,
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
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS votes_contribution
    ON kavrinode_votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON kavrinode_votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON kavrinode_votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON kavrinode_votes (cast_at);

CREATE TABLE IF NOT EXISTS kavrinode_credits_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    subject                  TEXT NOT NULL,
    balance                  REAL NOT NULL DEFAULT 0,
    last_update_contribution TEXT REFERENCES kavrinode_contributions (contribution_id),
    last_updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at               TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON kavrinode_credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON kavrinode_credits_ledger (domain, language);

CREATE TABLE IF NOT EXISTS kavrinode_expertise_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    expertise                REAL NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active                INTEGER NOT NULL DEFAULT 0,
    last_updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    last_update_contribution TEXT REFERENCES kavrinode_contributions (contribution_id),
    created_at               TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON kavrinode_expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON kavrinode_expertise_ledger (domain, language);
CREATE INDEX IF NOT EXISTS expertise_routable
    ON kavrinode_expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = 1;

CREATE TABLE IF NOT EXISTS kavrinode_moderation_events (
    moderation_id             TEXT PRIMARY KEY,
    target_contributor        TEXT NOT NULL,
    accuser_id                TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    filed_at                  TEXT NOT NULL,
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
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS moderation_target ON kavrinode_moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON kavrinode_moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON kavrinode_moderation_events (filed_at);

CREATE TABLE IF NOT EXISTS kavrinode_slashing_attestations (
    slashing_id               TEXT PRIMARY KEY,
    moderation_id             TEXT NOT NULL REFERENCES kavrinode_moderation_events (moderation_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   TEXT NOT NULL,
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
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON kavrinode_slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON kavrinode_slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON kavrinode_slashing_attestations (attested_at);

-- The decision lies with the reconsideration attestation, so requests have no canonical pair.
CREATE TABLE IF NOT EXISTS kavrinode_reconsideration_requests (
    request_id                TEXT PRIMARY KEY,
    slashing_id               TEXT NOT NULL REFERENCES kavrinode_slashing_attestations (slashing_id),
    requester_id              TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    requested_at              TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing
    ON kavrinode_reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester
    ON kavrinode_reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS kavrinode_reconsideration_attestations (
    reconsideration_id        TEXT PRIMARY KEY,
    request_id                TEXT NOT NULL REFERENCES kavrinode_reconsideration_requests (request_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   TEXT NOT NULL,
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
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request
    ON kavrinode_reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator
    ON kavrinode_reconsideration_attestations (adjudicator_id);
