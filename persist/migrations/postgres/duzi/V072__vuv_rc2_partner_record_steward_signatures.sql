-- The M-of-N steward signatures and threshold of a partner record, so the signed record can be
-- rebuilt byte for byte. Rows stored earlier take the empty set and 0.
ALTER TABLE zuzadezuz.federation_partner_records
    ADD COLUMN IF NOT EXISTS steward_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS threshold INTEGER NOT NULL DEFAULT 0;
