-- Occurrences speaking as an identity, and families with their rosters.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_identity_occurrences (
    identity_key_id      TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    occurrence_key_id    TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    device_class         TEXT NOT NULL
        CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at          TIMESTAMPTZ NOT NULL,
    valid_until          TIMESTAMPTZ,
    persist_row_hash     TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON zuzadezuz.federation_identity_occurrences (identity_key_id);
-- A partial index cannot test the current time, so expiring bindings are found through the
-- index over every binding.
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON zuzadezuz.federation_identity_occurrences (occurrence_key_id) WHERE valid_until IS NULL;
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON zuzadezuz.federation_identity_occurrences (occurrence_key_id);

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_families (
    family_key_id                 TEXT PRIMARY KEY REFERENCES zuzadezuz.federation_keys (key_id),
    family_name                   TEXT NOT NULL,
    members                       JSONB NOT NULL DEFAULT '[]'::jsonb
        CHECK (jsonb_typeof(members) = 'array'),
    founded_at                    TIMESTAMPTZ NOT NULL,
    consensus_protocol            TEXT NOT NULL,
    consensus_protocol_entrenched BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash              TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_families_members_gin
    ON zuzadezuz.federation_families USING GIN (members jsonb_path_ops);
CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON zuzadezuz.federation_families (family_key_id) WHERE consensus_protocol_entrenched = TRUE;
