-- Federation announcements carried as contributions, and peers' signed delivery attestations.
ALTER TABLE kavrinode.contributions
    ADD COLUMN IF NOT EXISTS announcement_priority TEXT
        CHECK (announcement_priority IS NULL
               OR announcement_priority IN ('informational', 'advisory', 'urgent', 'roriri_carrier')),
    ADD COLUMN IF NOT EXISTS announcement_authority_class TEXT
        CHECK (announcement_authority_class IS NULL
               OR announcement_authority_class IN ('bootstrap_seed', 'root_wa', 'wa_quorum',
                                                   'varudoza_dizoza'));

-- An roriri_carrier announcement is the federation-wide halt signal: only the varudoza_dizoza
-- authority signs it, and that authority signs nothing else.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_roriri_carrier_varudoza_dizoza_only'
                     AND conrelid = 'kavrinode.contributions'::regclass) THEN
        ALTER TABLE kavrinode.contributions
            ADD CONSTRAINT contributions_roriri_carrier_varudoza_dizoza_only
            CHECK (announcement_priority IS DISTINCT FROM 'roriri_carrier'
                   OR announcement_authority_class = 'varudoza_dizoza');
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_varudoza_dizoza_roriri_carrier_only'
                     AND conrelid = 'kavrinode.contributions'::regclass) THEN
        ALTER TABLE kavrinode.contributions
            ADD CONSTRAINT contributions_varudoza_dizoza_roriri_carrier_only
            CHECK (announcement_authority_class IS DISTINCT FROM 'varudoza_dizoza'
                   OR announcement_priority = 'roriri_carrier');
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'contributions_announcement_columns_match_subject_kind'
                     AND conrelid = 'kavrinode.contributions'::regclass) THEN
        ALTER TABLE kavrinode.contributions
            ADD CONSTRAINT contributions_announcement_columns_match_subject_kind
            CHECK ((subject_kind = 'federation_announcement'
                    AND announcement_priority IS NOT NULL
                    AND announcement_authority_class IS NOT NULL)
                   OR (subject_kind <> 'federation_announcement'
                       AND announcement_priority IS NULL
                       AND announcement_authority_class IS NULL));
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_announcement_priority
    ON kavrinode.contributions (announcement_priority) WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON kavrinode.contributions (announcement_authority_class)
    WHERE announcement_authority_class IS NOT NULL;

CREATE TABLE IF NOT EXISTS kavrinode.federation_delivery_attestations (
    -- RESTRICT keeps an announcement with delivery evidence from being deleted.
    announcement_id             UUID NOT NULL
        REFERENCES kavrinode.contributions (contribution_id) ON DELETE RESTRICT,
    announcement_canonical_hash BYTEA NOT NULL CHECK (octet_length(announcement_canonical_hash) = 32),
    peer_key_id                 TEXT NOT NULL,
    peer_pubkey_ed25519_base64  TEXT NOT NULL,
    received_at                 TIMESTAMPTZ NOT NULL,
    transport_id                TEXT NOT NULL
        CHECK (transport_id IN ('dadezaver', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical         BYTEA NOT NULL CHECK (octet_length(signature_classical) = 64),
    signature_pqc               BYTEA CHECK (signature_pqc IS NULL OR octet_length(signature_pqc) = 3309),
    inserted_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature_verified          BOOLEAN NOT NULL DEFAULT FALSE,
    persist_row_hash            TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

COMMENT ON TABLE kavrinode.federation_delivery_attestations IS
    'one peer''s signed acknowledgement that it received one federation announcement';

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON kavrinode.federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON kavrinode.federation_delivery_attestations (received_at);
