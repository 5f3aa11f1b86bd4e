-- Chain-anchored archives of audit entries removed from the live log, so a tenant's chain can
-- still be verified offline across the archived range. Archives never span tenants.
BEGIN;

CREATE TABLE IF NOT EXISTS zuzadezuz.audit_archives (
    archive_id    UUID PRIMARY KEY,
    tenant_id     TEXT NOT NULL,
    from_ts       TIMESTAMPTZ NOT NULL,
    to_ts         TIMESTAMPTZ NOT NULL,
    rows_archived BIGINT NOT NULL CHECK (rows_archived >= 0),
    -- entry_hash of the last archived entry; the first live entry after the range points at it.
    chain_anchor  BYTEA NOT NULL CHECK (octet_length(chain_anchor) = 32),
    archive_bytes BYTEA NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CHECK (from_ts < to_ts)
);

CREATE INDEX IF NOT EXISTS audit_archives_tenant_range
    ON zuzadezuz.audit_archives (tenant_id, from_ts, to_ts);

COMMIT;
