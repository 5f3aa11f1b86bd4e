-- Monotonic counters per identity and stream, shared by all occurrences of an identity.
-- next_value holds the last value issued (0 while none has been).
CREATE TABLE IF NOT EXISTS zuzadezuz.identity_sequences (
    identity   TEXT NOT NULL,
    stream     TEXT NOT NULL,
    next_value BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (identity, stream)
);
