-- The M-of-N steward signatures and threshold of a partner record, so the signed record can be
-- rebuilt byte for byte. Rows stored earlier take the empty set and 0.
ALTER TABLE federation_partner_records ADD COLUMN steward_signatures TEXT NOT NULL DEFAULT '[]';
ALTER TABLE federation_partner_records ADD COLUMN threshold INTEGER NOT NULL DEFAULT 0;
