-- Local tier: a producer-only self-attestation whose signature is deferred. Nothing reaches the
-- federation tier unsigned.
ALTER TABLE zuzadezuz.federation_attestations
    ADD COLUMN IF NOT EXISTS tier TEXT NOT NULL DEFAULT 'federation'
        CHECK (tier IN ('local', 'federation')),
    ADD COLUMN IF NOT EXISTS promoted_at TIMESTAMPTZ;

ALTER TABLE zuzadezuz.federation_attestations
    DROP CONSTRAINT IF EXISTS federation_attestations_federation_tier_signed;
ALTER TABLE zuzadezuz.federation_attestations
    ADD CONSTRAINT federation_attestations_federation_tier_signed
        CHECK (tier = 'local' OR scrub_signature_classical <> '');

COMMENT ON COLUMN zuzadezuz.federation_attestations.promoted_at IS
    'moment of the local-to-federation promotion; not part of the signed bytes';

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON zuzadezuz.federation_attestations (tier) WHERE tier = 'local';
