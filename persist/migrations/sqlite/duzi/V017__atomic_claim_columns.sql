-- Claim columns: duplicate submissions of one secret or one audit envelope collapse into one row.
-- Unique partial indexes: NULLs never conflict, so writers that do not compute the hash keep
-- working.
ALTER TABLE zuzadezuz_secrets_secrets ADD COLUMN content_hmac BLOB;
CREATE UNIQUE INDEX IF NOT EXISTS secrets_content_hmac_key
    ON zuzadezuz_secrets_secrets (content_hmac) WHERE content_hmac IS NOT NULL;

ALTER TABLE zuzadezuz_audit_log ADD COLUMN content_hash BLOB;
CREATE UNIQUE INDEX IF NOT EXISTS audit_log_content_hash_key
    ON zuzadezuz_audit_log (content_hash) WHERE content_hash IS NOT NULL;
