-- Content-encryption public keys of an occurrence, the recipient inputs of content-key
-- wrapping; distinct from its signing and transport keys. Writers fill both or neither.
ALTER TABLE federation_identity_occurrences ADD COLUMN pubkey_x25519_base64 TEXT;
ALTER TABLE federation_identity_occurrences ADD COLUMN pubkey_ml_kem_768_base64 TEXT;
