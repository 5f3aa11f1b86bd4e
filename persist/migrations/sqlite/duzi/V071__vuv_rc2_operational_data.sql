-- Organisations, memberships of users in organisations, and partner records, as signed. Each
-- table is append-only; a later record with the same business id supersedes an earlier one.
CREATE TABLE federation_organizations (
    attestation_id           TEXT PRIMARY KEY,
    org_id                   TEXT NOT NULL,
    name                     TEXT NOT NULL,
    org_type                 TEXT NOT NULL,
    parent_org_id            TEXT,
    partner_id               TEXT,
    status                   TEXT NOT NULL,
    asserted_at              TEXT NOT NULL,
    valid_until              TEXT,
    attesting_key_id         TEXT NOT NULL,
    signed_envelope          TEXT NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at             TEXT,
    persist_row_hash         TEXT NOT NULL
);

CREATE INDEX federation_organizations_by_org_id ON federation_organizations (org_id);

CREATE TABLE federation_org_memberships (
    attestation_id           TEXT PRIMARY KEY,
    user_id                  TEXT NOT NULL,
    org_id                   TEXT NOT NULL,
    role                     TEXT NOT NULL,
    status                   TEXT NOT NULL,
    asserted_at              TEXT NOT NULL,
    valid_until              TEXT,
    attesting_key_id         TEXT NOT NULL,
    signed_envelope          TEXT NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at             TEXT,
    persist_row_hash         TEXT NOT NULL
);

CREATE INDEX federation_org_memberships_by_user_org ON federation_org_memberships (user_id, org_id);
CREATE INDEX federation_org_memberships_by_org ON federation_org_memberships (org_id);

CREATE TABLE federation_partner_records (
    attestation_id      TEXT PRIMARY KEY,
    license_id          TEXT NOT NULL,
    partner_id          TEXT NOT NULL,
    org_id              TEXT NOT NULL,
    license_type        TEXT NOT NULL,
    max_autonomy_tier   TEXT NOT NULL,
    requires_supervisor INTEGER NOT NULL,
    deployment_limit    INTEGER NOT NULL,
    offline_grace_hours INTEGER NOT NULL,
    status              TEXT NOT NULL,
    revision            INTEGER NOT NULL,
    issued_at           TEXT NOT NULL,
    expires_at          TEXT NOT NULL,
    asserted_at         TEXT NOT NULL,
    signed_envelope     TEXT NOT NULL,
    withdrawn_at        TEXT,
    persist_row_hash    TEXT NOT NULL
);

CREATE INDEX federation_partner_records_by_license_id ON federation_partner_records (license_id);
