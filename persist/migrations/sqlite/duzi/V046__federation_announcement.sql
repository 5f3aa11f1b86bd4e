-- Federation announcements carried as contributions, and peers' signed delivery attestations.
-- A check cannot be added to an existing table, so the cross-column rules are triggers.
-- inserted_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
ALTER TABLE kavrinode_contributions ADD COLUMN announcement_priority TEXT
    CHECK (announcement_priority IS NULL
           OR announcement_priority IN ('informational', 'advisory', 'urgent', 'roriri_carrier'));
ALTER TABLE kavrinode_contributions ADD COLUMN announcement_authority_class TEXT
    CHECK (announcement_authority_class IS NULL
           OR announcement_authority_class IN ('bootstrap_seed', 'root_wa', 'wa_quorum',
                                               'varudoza_dizoza'));

-- An roriri_carrier announcement is the federation-wide halt signal: only the varudoza_dizoza
-- authority signs it, and that authority signs nothing else. Announcement columns are set
-- exactly on federation announcements.
CREATE TRIGGER IF NOT EXISTS kavrinode_contributions_roriri_carrier_asymmetry_ins
BEFORE INSERT ON kavrinode_contributions
FOR EACH ROW
WHEN (NEW.announcement_priority IS 'roriri_carrier'
      AND NEW.announcement_authority_class IS NOT 'varudoza_dizoza')
  OR (NEW.announcement_authority_class IS 'varudoza_dizoza'
      AND NEW.announcement_priority IS NOT 'roriri_carrier')
  OR (NEW.subject_kind = 'federation_announcement'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL))
  OR (NEW.subject_kind <> 'federation_announcement'
      AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'kavrinode_contributions: announcement_priority/authority_class constitutional asymmetry violation');
END;

CREATE TRIGGER IF NOT EXISTS kavrinode_contributions_roriri_carrier_asymmetry_upd
BEFORE UPDATE ON kavrinode_contributions
FOR EACH ROW
WHEN (NEW.announcement_priority IS 'roriri_carrier'
      AND NEW.announcement_authority_class IS NOT 'varudoza_dizoza')
  OR (NEW.announcement_authority_class IS 'varudoza_dizoza'
      AND NEW.announcement_priority IS NOT 'roriri_carrier')
  OR (NEW.subject_kind = 'federation_announcement'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL))
  OR (NEW.subject_kind <> 'federation_announcement'
      AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'kavrinode_contributions: announcement_priority/authority_class constitutional asymmetry violation');
END;

CREATE INDEX IF NOT EXISTS contributions_announcement_priority
    ON kavrinode_contributions (announcement_priority) WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON kavrinode_contributions (announcement_authority_class)
    WHERE announcement_authority_class IS NOT NULL;

CREATE TABLE IF NOT EXISTS kavrinode_federation_delivery_attestations (
    -- RESTRICT keeps an announcement with delivery evidence from being deleted.
    announcement_id             TEXT NOT NULL
        REFERENCES kavrinode_contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BLOB NOT NULL CHECK (length(announcement_canonical_hash) = 32),
    peer_key_id                 TEXT NOT NULL,
    peer_pubkey_ed25519_base64  TEXT NOT NULL,
    received_at                 TEXT NOT NULL,
    transport_id                TEXT NOT NULL
        CHECK (transport_id IN ('dadezaver', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical         BLOB NOT NULL CHECK (length(signature_classical) = 64),
    signature_pqc               BLOB CHECK (signature_pqc IS NULL OR length(signature_pqc) = 3309),
    inserted_at                 TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    signature_verified          INTEGER NOT NULL DEFAULT 0,
    persist_row_hash            TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON kavrinode_federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON kavrinode_federation_delivery_attestations (received_at);
