-- Revoked service tokens, by the digest the revoking service makes of them.
CREATE TABLE IF NOT EXISTS zuzadezuz.revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TIMESTAMPTZ NOT NULL,
    revoked_by TEXT NOT NULL,
    reason     TEXT NOT NULL
);

-- Token digests are credential material: the read-only role sees when, by whom and why a token
-- was revoked, not which one.
REVOKE SELECT ON zuzadezuz.revoked_service_tokens FROM zuzadezuz_reader;
GRANT SELECT (revoked_at, revoked_by, reason) ON zuzadezuz.revoked_service_tokens TO zuzadezuz_reader;
