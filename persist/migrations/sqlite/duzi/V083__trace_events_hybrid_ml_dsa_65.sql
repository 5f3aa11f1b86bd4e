-- The producer's ML-DSA-65 signature (over the same canonical bytes as the Ed25519 signature,
-- followed by that signature), its public key and key id. NULL on classical-only rows and on
-- legacy traces imported as pre-verified; the ingest gate, not the table, requires them for new
-- fully verified writes.
ALTER TABLE trace_events ADD COLUMN signature_ml_dsa_65 TEXT;
ALTER TABLE trace_events ADD COLUMN pubkey_ml_dsa_65 TEXT;
ALTER TABLE trace_events ADD COLUMN pqc_key_id TEXT;

CREATE INDEX IF NOT EXISTS trace_events_pqc_key
    ON trace_events (pqc_key_id, ts DESC)
    WHERE signature_ml_dsa_65 IS NOT NULL;
