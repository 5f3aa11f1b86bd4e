-- Trust hierarchy and role tags of federation keys, the edge's probe-pattern detections, and two
-- more audit action types.
ALTER TABLE zuzadezuz.federation_keys
    ADD COLUMN IF NOT EXISTS consent_role TEXT NOT NULL DEFAULT 'unregistered'
        CHECK (consent_role IN ('unregistered', 'temporary', 'partnered', 'anonymous',
                                'authorized_review', 'peer')),
    ADD COLUMN IF NOT EXISTS trust_type TEXT NOT NULL DEFAULT 'temporary'
        CHECK (trust_type IN ('temporary', 'partnered', 'anonymous')),
    ADD COLUMN IF NOT EXISTS trust_relationship TEXT NOT NULL DEFAULT 'direct'
        CHECK (trust_relationship IN ('direct', 'registry')),
    ADD COLUMN IF NOT EXISTS trust_domains TEXT[],
    -- Rows already present take the time of this migration.
    ADD COLUMN IF NOT EXISTS trusted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ADD COLUMN IF NOT EXISTS trusted_by TEXT,
    ADD COLUMN IF NOT EXISTS expires_at TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS roles TEXT[];

-- The trust-grant writer recognises these two constraints by name.
ALTER TABLE zuzadezuz.federation_keys
    ADD CONSTRAINT federation_keys_no_self_trust
        CHECK (trusted_by IS NULL OR trusted_by <> key_id) NOT VALID;
ALTER TABLE zuzadezuz.federation_keys
    ADD CONSTRAINT federation_keys_registry_requires_domains
        CHECK (trust_relationship <> 'registry'
               OR (trust_domains IS NOT NULL AND cardinality(trust_domains) > 0)) NOT VALID;

COMMENT ON COLUMN zuzadezuz.federation_keys.consent_role IS
    'consent role of the key; written by no operation of the node itself';
COMMENT ON COLUMN zuzadezuz.federation_keys.trusted_at IS
    'time of the latest trust grant; the insertion time on rows that never received one';

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship
    ON zuzadezuz.federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_trust_domains_gin
    ON zuzadezuz.federation_keys USING GIN (trust_domains)
    WHERE trust_relationship = 'registry';
CREATE INDEX IF NOT EXISTS federation_keys_expires_at
    ON zuzadezuz.federation_keys (expires_at) WHERE expires_at IS NOT NULL;

CREATE TABLE IF NOT EXISTS zuzadezuz.edge_detection_events (
    detection_id       UUID PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    detector_kind      TEXT NOT NULL
        CHECK (detector_kind IN ('unconsented_external_probe', 'excessive_recursion',
                                 'consent_gate_leak')),
    subject_key_id     TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    observed_at        TIMESTAMPTZ NOT NULL,
    evidence           JSONB NOT NULL,
    severity           TEXT NOT NULL CHECK (severity IN ('info', 'warn', 'block')),
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash   TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS edge_detection_events_tenant_observed
    ON zuzadezuz.edge_detection_events (tenant_id, observed_at DESC);
CREATE INDEX IF NOT EXISTS edge_detection_events_subject
    ON zuzadezuz.edge_detection_events (subject_key_id);
CREATE INDEX IF NOT EXISTS edge_detection_events_kind_severity
    ON zuzadezuz.edge_detection_events (detector_kind, severity);

-- The audit vocabulary only grows: replace the check by a wider one.
ALTER TABLE zuzadezuz.audit_log DROP CONSTRAINT IF EXISTS audit_log_action_type_check;
ALTER TABLE zuzadezuz.audit_log
    ADD CONSTRAINT audit_log_action_type_check CHECK (action_type IN (
        'handler_action_speak', 'handler_action_memorize', 'handler_action_recall',
        'handler_action_forget', 'handler_action_tool', 'handler_action_defer',
        'handler_action_reject', 'handler_action_ponder', 'handler_action_observe',
        'handler_action_task_complete',
        'system_event', 'security_event', 'config_change', 'service_lifecycle', 'error_event',
        'wallet_funds_received', 'wallet_funds_sent', 'wallet_transfer_failed',
        'wallet_swap_completed', 'wallet_swap_failed', 'wallet_security_event',
        'trust_granted', 'trust_revoked'
    )) NOT VALID;
