-- Append-only removals: of an occurrence from its identity, of a member from a family or a
-- community. The rosters themselves are not edited.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_identity_occurrence_revocations (
    identity_key_id   TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    revoked_at        TIMESTAMPTZ NOT NULL,
    effective_at      TIMESTAMPTZ NOT NULL,
    reason            TEXT,
    witness_set       JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash  TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective
    ON zuzadezuz.federation_identity_occurrence_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence
    ON zuzadezuz.federation_identity_occurrence_revocations (occurrence_key_id);

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_family_membership_revocations (
    family_key_id           TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    removed_at              TIMESTAMPTZ NOT NULL,
    effective_at            TIMESTAMPTZ NOT NULL,
    reason                  TEXT,
    witness_set             JSONB NOT NULL DEFAULT '[]'::jsonb
        CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash        TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON zuzadezuz.federation_family_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_member
    ON zuzadezuz.federation_family_membership_revocations (removed_identity_key_id);

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_community_membership_revocations (
    community_key_id        TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    removed_at              TIMESTAMPTZ NOT NULL,
    effective_at            TIMESTAMPTZ NOT NULL,
    reason                  TEXT,
    witness_set             JSONB NOT NULL DEFAULT '[]'::jsonb
        CHECK (jsonb_typeof(witness_set) = 'array'),
    persist_row_hash        TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON zuzadezuz.federation_community_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_member
    ON zuzadezuz.federation_community_membership_revocations (removed_identity_key_id);
