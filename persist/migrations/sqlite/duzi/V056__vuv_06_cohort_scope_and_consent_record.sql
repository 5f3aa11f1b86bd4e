-- Producer-side visibility scope of attestations; consent records carried as contributions with
-- their deadline watchers; canonical-hash subjects bound to enrolled keys.
-- Times default to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of datetime('now', 'subsec')
-- (UTC, milliseconds); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
ALTER TABLE federation_attestations ADD COLUMN cohort_scope TEXT NOT NULL DEFAULT 'federation'
    CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere',
                            'federation'));

CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope
    ON federation_attestations (cohort_scope) WHERE cohort_scope <> 'federation';

ALTER TABLE kavrinode_contributions ADD COLUMN consent_record_subject_key_id TEXT;
ALTER TABLE kavrinode_contributions ADD COLUMN consent_record_stance TEXT
    CHECK (consent_record_stance IS NULL
           OR consent_record_stance IN ('granted', 'revoked', 'expired'));
ALTER TABLE kavrinode_contributions ADD COLUMN consent_record_bilateral_pair_id TEXT;

-- A consent record names its subject and stance; no other kind carries either.
CREATE TRIGGER IF NOT EXISTS contributions_consent_record_insert_check
BEFORE INSERT ON kavrinode_contributions
FOR EACH ROW
WHEN (NEW.subject_kind = 'consent_record'
      AND (NEW.consent_record_subject_key_id IS NULL OR NEW.consent_record_stance IS NULL))
  OR (NEW.subject_kind <> 'consent_record'
      AND (NEW.consent_record_subject_key_id IS NOT NULL OR NEW.consent_record_stance IS NOT NULL))
BEGIN
    SELECT CASE WHEN NEW.subject_kind = 'consent_record'
        THEN RAISE(ABORT, 'consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance')
        ELSE RAISE(ABORT, 'consent_record columns must be NULL when subject_kind <> consent_record')
    END;
END;

CREATE TRIGGER IF NOT EXISTS contributions_consent_record_update_check
BEFORE UPDATE ON kavrinode_contributions
FOR EACH ROW
WHEN (NEW.subject_kind = 'consent_record'
      AND (NEW.consent_record_subject_key_id IS NULL OR NEW.consent_record_stance IS NULL))
  OR (NEW.subject_kind <> 'consent_record'
      AND (NEW.consent_record_subject_key_id IS NOT NULL OR NEW.consent_record_stance IS NOT NULL))
BEGIN
    SELECT CASE WHEN NEW.subject_kind = 'consent_record'
        THEN RAISE(ABORT, 'consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance')
        ELSE RAISE(ABORT, 'consent_record columns must be NULL when subject_kind <> consent_record')
    END;
END;

CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON kavrinode_contributions (consent_record_subject_key_id)
    WHERE consent_record_subject_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_consent_record_stance
    ON kavrinode_contributions (consent_record_stance) WHERE consent_record_stance IS NOT NULL;

CREATE TABLE IF NOT EXISTS kavrinode_consent_sla_watch (
    target_contribution_id TEXT NOT NULL
        REFERENCES kavrinode_contributions (contribution_id) ON DELETE CASCADE,
    subject_key_id         TEXT NOT NULL,
    revocation_at          TEXT NOT NULL,
    deadline_at            TEXT NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'breached')),
    inserted_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    PRIMARY KEY (target_contribution_id, subject_key_id)
);

CREATE INDEX IF NOT EXISTS idx_consent_sla_watch_pending
    ON kavrinode_consent_sla_watch (deadline_at) WHERE status = 'pending';

CREATE TABLE IF NOT EXISTS kavrinode_revocation_promotion_watch (
    revocation_contribution_id TEXT PRIMARY KEY
        REFERENCES kavrinode_contributions (contribution_id) ON DELETE CASCADE,
    admitted_at                TEXT NOT NULL,
    promotion_deadline_at      TEXT NOT NULL,
    status                     TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'overdue')),
    inserted_at                TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_revocation_promotion_watch_pending
    ON kavrinode_revocation_promotion_watch (promotion_deadline_at) WHERE status = 'pending';

CREATE TABLE IF NOT EXISTS identity_canonical_binding (
    canonical_hash         TEXT PRIMARY KEY,
    federation_key_id      TEXT NOT NULL REFERENCES federation_keys (key_id) ON DELETE CASCADE,
    bound_at               TEXT NOT NULL,
    -- NULL when the binding is inferred from a delegation chain.
    binding_attestation_id TEXT
        REFERENCES federation_attestations (attestation_id) ON DELETE SET NULL,
    inserted_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_identity_canonical_binding_federation_key_id
    ON identity_canonical_binding (federation_key_id);
