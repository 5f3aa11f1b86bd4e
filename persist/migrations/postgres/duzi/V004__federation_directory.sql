-- Federation directory: one row per hybrid key, the signed statements keys make about each
-- other, and the append-only log of key revocations. Every row carries its scrub signature set,
-- whose scrub_key_id chains back through federation_keys to a root key.
CREATE SCHEMA IF NOT EXISTS zuzadezuz;

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_keys (
    key_id                    TEXT PRIMARY KEY,
    pubkey_ed25519_base64     TEXT NOT NULL,
    pubkey_ml_dsa_65_base64   TEXT,
    algorithm                 TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type             TEXT NOT NULL,
    identity_ref              TEXT NOT NULL,
    valid_from                TIMESTAMPTZ NOT NULL,
    valid_until               TIMESTAMPTZ,
    registration_envelope     JSONB NOT NULL,
    original_content_hash     BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT NOT NULL,
    scrub_timestamp           TIMESTAMPTZ NOT NULL,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL,
    -- Checked at commit: the bootstrap key signs itself before its own row exists.
    CONSTRAINT scrub_key_must_exist FOREIGN KEY (scrub_key_id)
        REFERENCES zuzadezuz.federation_keys (key_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS federation_keys_identity
    ON zuzadezuz.federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key
    ON zuzadezuz.federation_keys (scrub_key_id);

COMMENT ON COLUMN zuzadezuz.federation_keys.pubkey_ml_dsa_65_base64 IS
    'ML-DSA-65 public key, standard base64; NULL while the key awaits its post-quantum half';
COMMENT ON CONSTRAINT scrub_key_must_exist ON zuzadezuz.federation_keys IS
    'every key chains to the key that signed it; the bootstrap key names itself';

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_attestations (
    attestation_id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    attesting_key_id          TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    attested_key_id           TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    attestation_type          TEXT NOT NULL,
    weight                    NUMERIC,
    asserted_at               TIMESTAMPTZ NOT NULL,
    expires_at                TIMESTAMPTZ,
    attestation_envelope      JSONB NOT NULL,
    original_content_hash     BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    scrub_timestamp           TIMESTAMPTZ NOT NULL,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON zuzadezuz.federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON zuzadezuz.federation_attestations (attesting_key_id, asserted_at DESC);

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_revocations (
    revocation_id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    revoked_key_id            TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    revoking_key_id           TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    reason                    TEXT,
    revoked_at                TIMESTAMPTZ NOT NULL,
    effective_at              TIMESTAMPTZ NOT NULL,
    revocation_envelope       JSONB NOT NULL,
    original_content_hash     BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    scrub_timestamp           TIMESTAMPTZ NOT NULL,
    pqc_completed_at          TIMESTAMPTZ,
    persist_row_hash          TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_revocations_revoked
    ON zuzadezuz.federation_revocations (revoked_key_id, effective_at DESC);
