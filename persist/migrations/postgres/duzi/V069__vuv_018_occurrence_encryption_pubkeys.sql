-- Content-encryption public keys of an occurrence, the recipient inputs of content-key
-- wrapping; distinct from its signing and transport keys. Writers fill both or neither.
ALTER TABLE zuzadezuz.federation_identity_occurrences
    ADD COLUMN IF NOT EXISTS pubkey_x25519_base64 TEXT,
    ADD COLUMN IF NOT EXISTS pubkey_ml_kem_768_base64 TEXT;
