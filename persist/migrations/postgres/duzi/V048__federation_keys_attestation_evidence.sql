-- Hardware-attestation evidence captured when a key was bound; roriri holders must carry it.
-- The schema tests presence only; the admission policy tests the evidence itself.
ALTER TABLE zuzadezuz.federation_keys ADD COLUMN IF NOT EXISTS attestation_evidence JSONB;

ALTER TABLE zuzadezuz.federation_keys
    ADD CONSTRAINT federation_keys_roriri_holder_requires_attestation
        CHECK (identity_type <> 'roriri_holder' OR attestation_evidence IS NOT NULL);

CREATE INDEX IF NOT EXISTS federation_keys_roriri_holder_evidence
    ON zuzadezuz.federation_keys (key_id) WHERE identity_type = 'roriri_holder';
