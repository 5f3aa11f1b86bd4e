-- The region that observed a revocation, and the cross-region quorum bookkeeping kept apart from
-- the revocation so its signed bytes and row hash never change. updated_at defaults to
-- CURRENT_TIMESTAMP (YYYY-MM-DD HH:MM:SS, UTC).
ALTER TABLE federation_revocations ADD COLUMN observed_region TEXT NOT NULL DEFAULT 'us'
    CHECK (observed_region IN ('us', 'eu', 'apac'));

CREATE INDEX IF NOT EXISTS federation_revocations_observed_region
    ON federation_revocations (observed_region, revoked_key_id, scrub_timestamp DESC)
    WHERE observed_region <> 'us';

CREATE TABLE IF NOT EXISTS federation_revocation_quorum_state (
    revocation_id     TEXT PRIMARY KEY
        REFERENCES federation_revocations (revocation_id) ON DELETE CASCADE,
    us_observed_at    TEXT,
    eu_observed_at    TEXT,
    apac_observed_at  TEXT,
    quorum_reached_at TEXT,
    -- A row exists only once one region has observed the revocation.
    quorum_weight     INTEGER NOT NULL DEFAULT 1 CHECK (quorum_weight BETWEEN 1 AND 3),
    updated_at        TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_committed
    ON federation_revocation_quorum_state (quorum_reached_at DESC) WHERE quorum_reached_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_pending
    ON federation_revocation_quorum_state (revocation_id, quorum_weight);
