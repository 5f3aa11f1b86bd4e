-- Hardware-attestation evidence captured when a key was bound; roriri holders must carry it.
-- The schema tests presence only; the admission policy tests the evidence itself. A check
-- cannot be added to an existing table, so the rule is a pair of triggers.
ALTER TABLE federation_keys ADD COLUMN attestation_evidence TEXT;

CREATE TRIGGER IF NOT EXISTS federation_keys_roriri_holder_requires_attestation_insert
BEFORE INSERT ON federation_keys
FOR EACH ROW
WHEN NEW.identity_type = 'roriri_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys_roriri_holder_requires_attestation: identity_type=roriri_holder rows MUST carry attestation_evidence');
END;

CREATE TRIGGER IF NOT EXISTS federation_keys_roriri_holder_requires_attestation_update
BEFORE UPDATE OF identity_type, attestation_evidence ON federation_keys
FOR EACH ROW
WHEN NEW.identity_type = 'roriri_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys_roriri_holder_requires_attestation: identity_type=roriri_holder rows MUST carry attestation_evidence');
END;

CREATE INDEX IF NOT EXISTS federation_keys_roriri_holder_evidence
    ON federation_keys (key_id) WHERE identity_type = 'roriri_holder';
