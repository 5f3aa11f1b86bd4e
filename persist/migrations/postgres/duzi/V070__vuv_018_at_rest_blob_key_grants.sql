-- At-rest encryption of self and family content: one row per wrap of a blob's data key, and the
-- node's single content master key. These tables never federate.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_blob_key_grants (
    -- SHA-256 of the stored ciphertext envelope, not of the plaintext.
    at_rest_sha256   BYTEA NOT NULL CHECK (octet_length(at_rest_sha256) = 32),
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm   TEXT NOT NULL
        CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256',
                                  'aes256_gcm_content_master')),
    wrapped_dek      TEXT NOT NULL,
    cohort_scope     TEXT NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (at_rest_sha256, recipient_key_id)
);

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_recipient
    ON zuzadezuz.federation_blob_key_grants (recipient_key_id);

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_content_master (
    id             INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT,
    descriptor     TEXT NOT NULL,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- The schema's default privileges would let the read-only role read the master key.
REVOKE ALL ON zuzadezuz.federation_content_master FROM zuzadezuz_reader;
