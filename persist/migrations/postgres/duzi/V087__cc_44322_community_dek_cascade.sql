-- Community tier of at-rest encryption: one data key per community epoch, wrapped to each member
-- when the epoch begins; removing a member advances the epoch. Node-local, never replicated.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_community_dek_epoch (
    community_key_id TEXT PRIMARY KEY,
    epoch            BIGINT NOT NULL DEFAULT 0 CHECK (epoch >= 0),
    rotated_at       TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_community_dek (
    community_key_id TEXT NOT NULL,
    epoch            BIGINT NOT NULL CHECK (epoch >= 0),
    wrap_algorithm   TEXT NOT NULL CHECK (wrap_algorithm = 'aes256_gcm_content_master'),
    wrapped_dek      TEXT NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (community_key_id, epoch)
);

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_community_dek_member_grants (
    community_key_id TEXT NOT NULL,
    epoch            BIGINT NOT NULL CHECK (epoch >= 0),
    member_key_id    TEXT NOT NULL,
    wrap_algorithm   TEXT NOT NULL
        CHECK (wrap_algorithm = 'x25519_mlkem768_aes256_gcm_hkdf_sha256'),
    wrapped_dek      TEXT NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (community_key_id, epoch, member_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_dek_member_grants_by_member
    ON zuzadezuz.federation_community_dek_member_grants (member_key_id);

CREATE TABLE IF NOT EXISTS zuzadezuz.federation_community_blob_epoch (
    at_rest_sha256   BYTEA PRIMARY KEY CHECK (octet_length(at_rest_sha256) = 32),
    community_key_id TEXT NOT NULL,
    epoch            BIGINT NOT NULL CHECK (epoch >= 0),
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
