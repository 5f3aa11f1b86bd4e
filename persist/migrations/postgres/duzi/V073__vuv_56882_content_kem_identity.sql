-- The node's content-encryption key pair (X25519 and ML-KEM-768), to which peers wrap data keys
-- destined for this node. The private halves are stored only sealed under the content master.
CREATE TABLE IF NOT EXISTS zuzadezuz.federation_content_kem_identity (
    id                                    INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind                              TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64             TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64         TEXT NOT NULL,
    content_x25519_privkey_sealed_b64     TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at                            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
