-- Revoked service tokens, by the digest the revoking service makes of them.
CREATE TABLE IF NOT EXISTS zuzadezuz_revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TEXT NOT NULL,
    revoked_by TEXT NOT NULL,
    reason     TEXT NOT NULL
);
