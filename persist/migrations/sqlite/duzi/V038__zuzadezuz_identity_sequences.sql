-- Monotonic counters per identity and stream, shared by all occurrences of an identity.
-- next_value holds the last value issued (0 while none has been). The writer supplies
-- updated_at.
CREATE TABLE IF NOT EXISTS zuzadezuz_identity_sequences (
    identity   TEXT NOT NULL,
    stream     TEXT NOT NULL,
    next_value INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (identity, stream)
);
