-- Storage of the agents' secrets service: encrypted secrets, the access trail, the master-key
-- life cycle, the detection-pattern configuration, and stable pseudonyms for identifiers.
-- Values arrive already encrypted; nothing here is held in plain text.
BEGIN;

CREATE SCHEMA IF NOT EXISTS zuzadezuz_secrets;

CREATE TABLE IF NOT EXISTS zuzadezuz_secrets.secrets (
    secret_uuid                  UUID PRIMARY KEY,
    encrypted_value              BYTEA NOT NULL,
    encryption_key_ref           TEXT NOT NULL,
    salt                         BYTEA NOT NULL,
    nonce                        BYTEA NOT NULL,
    description                  TEXT NOT NULL,
    sensitivity_level            TEXT NOT NULL
        CHECK (sensitivity_level IN ('low', 'medium', 'high', 'critical')),
    detected_pattern             TEXT NOT NULL,
    context_hint                 TEXT,
    created_at                   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_accessed                TIMESTAMPTZ,
    access_count                 BIGINT NOT NULL DEFAULT 0,
    source_message_id            TEXT,
    auto_decapsulate_for_actions TEXT[] NOT NULL DEFAULT '{}',
    manual_access_only           BOOLEAN NOT NULL DEFAULT FALSE,
    record_schema_version        TEXT NOT NULL DEFAULT '1.0'
);

CREATE INDEX IF NOT EXISTS secrets_created_at ON zuzadezuz_secrets.secrets (created_at);
CREATE INDEX IF NOT EXISTS secrets_sensitivity ON zuzadezuz_secrets.secrets (sensitivity_level);
CREATE INDEX IF NOT EXISTS secrets_pattern ON zuzadezuz_secrets.secrets (detected_pattern);
CREATE INDEX IF NOT EXISTS secrets_source_message
    ON zuzadezuz_secrets.secrets (source_message_id) WHERE source_message_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS zuzadezuz_secrets.access_log (
    log_id      BIGSERIAL PRIMARY KEY,
    secret_uuid UUID,
    accessor    TEXT NOT NULL,
    operation   TEXT NOT NULL
        CHECK (operation IN ('store', 'retrieve', 'recall', 'forget', 'encrypt', 'decrypt',
                             'reencrypt', 'rotate')),
    action_type TEXT,
    purpose     TEXT,
    success     BOOLEAN NOT NULL,
    error       TEXT,
    trace_id    TEXT,
    thought_id  TEXT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS access_log_secret_uuid
    ON zuzadezuz_secrets.access_log (secret_uuid) WHERE secret_uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS access_log_accessor ON zuzadezuz_secrets.access_log (accessor);
CREATE INDEX IF NOT EXISTS access_log_created_at ON zuzadezuz_secrets.access_log (created_at);
CREATE INDEX IF NOT EXISTS access_log_trace_id
    ON zuzadezuz_secrets.access_log (trace_id) WHERE trace_id IS NOT NULL;

-- A key is staged (activated_at NULL), active (activated, not retired) or retired
-- (deactivated_at set, rotated_to naming its successor).
CREATE TABLE IF NOT EXISTS zuzadezuz_secrets.master_key_meta (
    key_ref        TEXT PRIMARY KEY,
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    descriptor     TEXT,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    activated_at   TIMESTAMPTZ,
    deactivated_at TIMESTAMPTZ,
    rotated_to     TEXT REFERENCES zuzadezuz_secrets.master_key_meta (key_ref)
);

CREATE INDEX IF NOT EXISTS master_key_active
    ON zuzadezuz_secrets.master_key_meta (activated_at) WHERE deactivated_at IS NULL;

CREATE TABLE IF NOT EXISTS zuzadezuz_secrets.filter_config (
    config_id    TEXT PRIMARY KEY,
    config_value JSONB NOT NULL,
    version      INTEGER NOT NULL DEFAULT 1,
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_by   TEXT NOT NULL
);

-- In the connection's default schema, not in zuzadezuz_secrets.
CREATE TABLE IF NOT EXISTS zuzadezuz_pseudonyms (
    original_hash BYTEA PRIMARY KEY,
    pseudonym     TEXT NOT NULL UNIQUE,
    class         TEXT NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS zuzadezuz_pseudonyms_class ON zuzadezuz_pseudonyms (class);

COMMIT;
