-- Chain-anchored archives of audit entries removed from the live log, so a tenant's chain can
-- still be verified offline across the archived range. Archives never span tenants.
-- from_ts < to_ts compares text: writers use one fixed UTC RFC 3339 form.
CREATE TABLE IF NOT EXISTS zuzadezuz_audit_archives (
    archive_id    TEXT PRIMARY KEY,
    tenant_id     TEXT NOT NULL,
    from_ts       TEXT NOT NULL,
    to_ts         TEXT NOT NULL,
    rows_archived INTEGER NOT NULL CHECK (rows_archived >= 0),
    -- entry_hash of the last archived entry; the first live entry after the range points at it.
    chain_anchor  BLOB NOT NULL CHECK (length(chain_anchor) = 32),
    archive_bytes BLOB NOT NULL,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (from_ts < to_ts)
);

CREATE INDEX IF NOT EXISTS audit_archives_tenant_range
    ON zuzadezuz_audit_archives (tenant_id, from_ts, to_ts);
