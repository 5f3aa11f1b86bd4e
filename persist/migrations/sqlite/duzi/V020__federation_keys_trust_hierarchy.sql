-- Trust hierarchy and role tags of federation keys, and the edge's probe-pattern detections.
-- The trust-grant writer guards what this dialect does not check: no self-trust, registry
-- grants name their domains, closed sets for the trust columns.
--
-- trusted_at defaults to CURRENT_TIMESTAMP, which ADD COLUMN refuses on a table holding rows,
-- so the table is rebuilt. Other tables refer to federation_keys: dropping it orphans their rows
-- (counted as deferred violations), and only inserting the keys again under the final name
-- settles that count. Hence the rows wait in a temporary table while the table is dropped and
-- created anew, instead of building the new table under another name and renaming it (the
-- count would stay up and the commit would fail). Rows already present take the time of this
-- migration as their trusted_at.
PRAGMA defer_foreign_keys = ON;

CREATE TEMP TABLE federation_keys_v020_rows AS SELECT * FROM federation_keys;

DROP TABLE federation_keys;

CREATE TABLE federation_keys (
    key_id                    TEXT PRIMARY KEY,
    pubkey_ed25519_base64     TEXT NOT NULL,
    pubkey_ml_dsa_65_base64   TEXT,
    algorithm                 TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type             TEXT NOT NULL,
    identity_ref              TEXT NOT NULL,
    valid_from                TEXT NOT NULL,
    valid_until               TEXT,
    registration_envelope     TEXT NOT NULL,
    original_content_hash     BLOB NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT NOT NULL,
    scrub_timestamp           TEXT NOT NULL,
    pqc_completed_at          TEXT,
    persist_row_hash          TEXT NOT NULL,
    consent_role              TEXT NOT NULL DEFAULT 'unregistered',
    trust_type                TEXT NOT NULL DEFAULT 'temporary',
    trust_relationship        TEXT NOT NULL DEFAULT 'direct',
    trust_domains             TEXT,
    trusted_at                TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    trusted_by                TEXT,
    expires_at                TEXT,
    roles                     TEXT,
    FOREIGN KEY (scrub_key_id) REFERENCES federation_keys (key_id) DEFERRABLE INITIALLY DEFERRED
);

INSERT INTO federation_keys (
    key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref,
    valid_from, valid_until, registration_envelope, original_content_hash,
    scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp,
    pqc_completed_at, persist_row_hash)
SELECT
    key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref,
    valid_from, valid_until, registration_envelope, original_content_hash,
    scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp,
    pqc_completed_at, persist_row_hash
FROM temp.federation_keys_v020_rows;

DROP TABLE temp.federation_keys_v020_rows;

CREATE INDEX IF NOT EXISTS federation_keys_identity ON federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key ON federation_keys (scrub_key_id);
CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship ON federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_expires_at ON federation_keys (expires_at);

-- detector_kind and severity are closed sets kept by the writer in this dialect.
CREATE TABLE IF NOT EXISTS edge_detection_events (
    detection_id       TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    detector_kind      TEXT NOT NULL,
    subject_key_id     TEXT NOT NULL REFERENCES federation_keys (key_id),
    observed_at        TEXT NOT NULL,
    evidence           TEXT NOT NULL,
    severity           TEXT NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    persist_row_hash   TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS edge_detection_events_tenant_observed
    ON edge_detection_events (tenant_id, observed_at DESC);
CREATE INDEX IF NOT EXISTS edge_detection_events_subject ON edge_detection_events (subject_key_id);
CREATE INDEX IF NOT EXISTS edge_detection_events_kind_severity
    ON edge_detection_events (detector_kind, severity);
