-- The node's content-encryption key pair (X25519 and ML-KEM-768), to which peers wrap data keys
-- destined for this node. The private halves are stored only sealed under the content master.
-- created_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS federation_content_kem_identity (
    id                                    INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind                              TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64             TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64         TEXT NOT NULL,
    content_x25519_privkey_sealed_b64     TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at                            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);
