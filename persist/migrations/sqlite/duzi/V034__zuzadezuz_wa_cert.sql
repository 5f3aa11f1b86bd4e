-- Directory of the principals that can log in to the node or act as warden authorities.
CREATE TABLE IF NOT EXISTS zuzadezuz_wa_cert (
    wa_id              TEXT PRIMARY KEY,
    name               TEXT NOT NULL,
    role               TEXT NOT NULL CHECK (role IN ('root', 'authority', 'observer')),
    pubkey             TEXT NOT NULL,
    jwt_kid            TEXT NOT NULL UNIQUE,
    password_hash      TEXT,
    api_key_hash       TEXT,
    oauth_provider     TEXT,
    oauth_external_id  TEXT,
    oauth_links        TEXT,
    overlay_id         TEXT,
    auto_minted        INTEGER NOT NULL DEFAULT 0,
    parent_wa_id       TEXT REFERENCES zuzadezuz_wa_cert (wa_id),
    parent_signature   TEXT,
    scopes             TEXT NOT NULL,
    custom_permissions TEXT,
    adapter_id         TEXT,
    adapter_name       TEXT,
    adapter_metadata   TEXT,
    token_type         TEXT NOT NULL DEFAULT 'standard'
        CHECK (token_type IN ('standard', 'session', 'api_key', 'oauth', 'service')),
    created            TEXT NOT NULL,
    last_login         TEXT,
    active             INTEGER NOT NULL DEFAULT 1
);

CREATE UNIQUE INDEX IF NOT EXISTS wa_cert_jwt_kid ON zuzadezuz_wa_cert (jwt_kid);
CREATE INDEX IF NOT EXISTS wa_cert_oauth
    ON zuzadezuz_wa_cert (oauth_provider, oauth_external_id)
    WHERE oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS wa_cert_role_active ON zuzadezuz_wa_cert (role, active) WHERE active = 1;
CREATE INDEX IF NOT EXISTS wa_cert_adapter ON zuzadezuz_wa_cert (adapter_id) WHERE adapter_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS wa_cert_parent
    ON zuzadezuz_wa_cert (parent_wa_id) WHERE parent_wa_id IS NOT NULL;
