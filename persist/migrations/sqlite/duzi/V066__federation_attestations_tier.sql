-- Local tier: a producer-only self-attestation whose signature is deferred. Nothing reaches the
-- federation tier unsigned; the rule is a pair of triggers.
ALTER TABLE federation_attestations ADD COLUMN tier TEXT NOT NULL DEFAULT 'federation'
    CHECK (tier IN ('local', 'federation'));
ALTER TABLE federation_attestations ADD COLUMN promoted_at TEXT;

DROP TRIGGER IF EXISTS federation_attestations_federation_tier_signed_ins;
DROP TRIGGER IF EXISTS federation_attestations_federation_tier_signed_upd;

CREATE TRIGGER IF NOT EXISTS federation_attestations_federation_tier_signed_ins
BEFORE INSERT ON federation_attestations
FOR EACH ROW
WHEN NEW.tier = 'federation' AND NEW.scrub_signature_classical = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical; nothing reaches federation visibility unsigned. A deferred-signature row must be tier=local.');
END;

CREATE TRIGGER IF NOT EXISTS federation_attestations_federation_tier_signed_upd
BEFORE UPDATE ON federation_attestations
FOR EACH ROW
WHEN NEW.tier = 'federation' AND NEW.scrub_signature_classical = ''
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical; nothing reaches federation visibility unsigned. A deferred-signature row must be tier=local.');
END;

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier
    ON federation_attestations (tier) WHERE tier = 'local';
