-- At most one active master key: every active row has the same index key, so a second
-- activation is a unique violation. A staged key (no activated_at) never counts.
CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active
    ON zuzadezuz_secrets_master_key_meta ((1))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;
