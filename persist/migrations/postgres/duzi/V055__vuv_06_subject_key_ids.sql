-- Consent holders named by an attestation, and the admission rule that admitted a withdraws row.
ALTER TABLE zuzadezuz.federation_attestations
    ADD COLUMN IF NOT EXISTS subject_key_ids JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS withdraws_admission_rule SMALLINT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'federation_attestations_withdraws_admission_rule_range'
                     AND conrelid = 'zuzadezuz.federation_attestations'::regclass) THEN
        ALTER TABLE zuzadezuz.federation_attestations
            ADD CONSTRAINT federation_attestations_withdraws_admission_rule_range
            CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4);
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conname = 'federation_attestations_subject_key_ids_is_array'
                     AND conrelid = 'zuzadezuz.federation_attestations'::regclass) THEN
        ALTER TABLE zuzadezuz.federation_attestations
            ADD CONSTRAINT federation_attestations_subject_key_ids_is_array
            CHECK (jsonb_typeof(subject_key_ids) = 'array');
    END IF;
END
$$;

COMMENT ON COLUMN zuzadezuz.federation_attestations.withdraws_admission_rule IS
    '1 producer self-revocation, 2 subject self-revocation, 3 proxy through a consent-revocation delegation, 4 a delegation chain reaching 1 to 3';

CREATE INDEX IF NOT EXISTS federation_attestations_subject_key_ids_gin
    ON zuzadezuz.federation_attestations USING GIN (subject_key_ids);
CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON zuzadezuz.federation_attestations (withdraws_admission_rule)
    WHERE withdraws_admission_rule IS NOT NULL;
