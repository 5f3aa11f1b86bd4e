-- Occurrences speaking as an identity, and families with their rosters. Readers expand the
-- roster arrays at query time.
CREATE TABLE IF NOT EXISTS federation_identity_occurrences (
    identity_key_id      TEXT NOT NULL REFERENCES federation_keys (key_id),
    occurrence_key_id    TEXT NOT NULL REFERENCES federation_keys (key_id),
    device_class         TEXT NOT NULL
        CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    hardware_attestation TEXT,
    asserted_at          TEXT NOT NULL,
    valid_until          TEXT,
    persist_row_hash     TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON federation_identity_occurrences (identity_key_id);
-- A partial index cannot test the current time, so expiring bindings are found through the
-- index over every binding.
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON federation_identity_occurrences (occurrence_key_id) WHERE valid_until IS NULL;
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON federation_identity_occurrences (occurrence_key_id);

CREATE TABLE IF NOT EXISTS federation_families (
    family_key_id                 TEXT PRIMARY KEY REFERENCES federation_keys (key_id),
    family_name                   TEXT NOT NULL,
    members                       TEXT NOT NULL DEFAULT '[]' CHECK (json_type(members) = 'array'),
    founded_at                    TEXT NOT NULL,
    consensus_protocol            TEXT NOT NULL,
    consensus_protocol_entrenched INTEGER NOT NULL DEFAULT 0
        CHECK (consensus_protocol_entrenched IN (0, 1)),
    persist_row_hash              TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_families_entrenched
    ON federation_families (family_key_id) WHERE consensus_protocol_entrenched = 1;
