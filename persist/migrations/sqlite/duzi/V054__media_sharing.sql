-- Takedown notices and content-addressed key grants carried as contributions, and the eviction
-- schedule of takedown notices. The cross-column rules are triggers.
-- inserted_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
ALTER TABLE kavrinode_contributions ADD COLUMN media_content_sha256 TEXT
    CHECK (media_content_sha256 IS NULL
           OR (length(media_content_sha256) = 64 AND media_content_sha256 NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE kavrinode_contributions ADD COLUMN key_grant_recipient_key_id TEXT;
ALTER TABLE kavrinode_contributions ADD COLUMN takedown_legal_basis TEXT
    CHECK (takedown_legal_basis IS NULL
           OR takedown_legal_basis IN ('dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam',
                                       'gifct_cip', 'community_standards', 'perceptual_hash_csam',
                                       'osa_illegal_content', 'avmsd_age_inappropriate',
                                       'court_order'));

CREATE TRIGGER IF NOT EXISTS kavrinode_contributions_takedown_asymmetry_ins
BEFORE INSERT ON kavrinode_contributions
FOR EACH ROW
WHEN (NEW.subject_kind = 'takedown_notice'
      AND (NEW.media_content_sha256 IS NULL OR NEW.takedown_legal_basis IS NULL))
  OR (NEW.subject_kind <> 'takedown_notice' AND NEW.takedown_legal_basis IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, 'kavrinode_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL');
END;

CREATE TRIGGER IF NOT EXISTS kavrinode_contributions_takedown_asymmetry_upd
BEFORE UPDATE ON kavrinode_contributions
FOR EACH ROW
WHEN (NEW.subject_kind = 'takedown_notice'
      AND (NEW.media_content_sha256 IS NULL OR NEW.takedown_legal_basis IS NULL))
  OR (NEW.subject_kind <> 'takedown_notice' AND NEW.takedown_legal_basis IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, 'kavrinode_contributions: takedown_notice subject_kind requires media_content_sha256 + takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL');
END;

CREATE TRIGGER IF NOT EXISTS kavrinode_contributions_key_grant_asymmetry_ins
BEFORE INSERT ON kavrinode_contributions
FOR EACH ROW
WHEN (NEW.subject_kind = 'key_grant'
      AND (NEW.key_grant_recipient_key_id IS NULL OR NEW.media_content_sha256 IS NULL))
  OR (NEW.subject_kind <> 'key_grant' AND NEW.key_grant_recipient_key_id IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, 'kavrinode_contributions: key_grant subject_kind requires key_grant_recipient_key_id + media_content_sha256; other subject_kinds must leave key_grant_recipient_key_id NULL');
END;

CREATE TRIGGER IF NOT EXISTS kavrinode_contributions_key_grant_asymmetry_upd
BEFORE UPDATE ON kavrinode_contributions
FOR EACH ROW
WHEN (NEW.subject_kind = 'key_grant'
      AND (NEW.key_grant_recipient_key_id IS NULL OR NEW.media_content_sha256 IS NULL))
  OR (NEW.subject_kind <> 'key_grant' AND NEW.key_grant_recipient_key_id IS NOT NULL)
BEGIN
    SELECT RAISE(ABORT, 'kavrinode_contributions: key_grant subject_kind requires key_grant_recipient_key_id + media_content_sha256; other subject_kinds must leave key_grant_recipient_key_id NULL');
END;

CREATE INDEX IF NOT EXISTS contributions_media_content_sha256
    ON kavrinode_contributions (media_content_sha256) WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id
    ON kavrinode_contributions (key_grant_recipient_key_id)
    WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_takedown_legal_basis
    ON kavrinode_contributions (takedown_legal_basis) WHERE takedown_legal_basis IS NOT NULL;

CREATE TABLE IF NOT EXISTS kavrinode_scheduled_takedown_actions (
    -- One row per notice, so concurrent registrations collapse.
    notice_contribution_id TEXT PRIMARY KEY
        REFERENCES kavrinode_contributions (contribution_id) ON DELETE RESTRICT,
    scheduled_eviction_at  TEXT NOT NULL,
    status                 TEXT NOT NULL
        CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_scheduled_takedowns_pending
    ON kavrinode_scheduled_takedown_actions (scheduled_eviction_at) WHERE status = 'pending';
