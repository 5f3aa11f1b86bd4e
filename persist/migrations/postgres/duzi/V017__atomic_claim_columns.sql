-- Claim columns: duplicate submissions of one secret or one audit envelope collapse into one row.
-- NULLs never conflict, so writers that do not compute the hash keep working.
BEGIN;

ALTER TABLE zuzadezuz_secrets.secrets ADD COLUMN IF NOT EXISTS content_hmac BYTEA;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'secrets_content_hmac_key'
                     AND conrelid = 'zuzadezuz_secrets.secrets'::regclass) THEN
        ALTER TABLE zuzadezuz_secrets.secrets
            ADD CONSTRAINT secrets_content_hmac_key UNIQUE (content_hmac);
    END IF;
END
$$;

ALTER TABLE zuzadezuz.audit_log ADD COLUMN IF NOT EXISTS content_hash BYTEA;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'audit_log_content_hash_key'
                     AND conrelid = 'zuzadezuz.audit_log'::regclass) THEN
        ALTER TABLE zuzadezuz.audit_log
            ADD CONSTRAINT audit_log_content_hash_key UNIQUE (content_hash);
    END IF;
END
$$;

COMMIT;
