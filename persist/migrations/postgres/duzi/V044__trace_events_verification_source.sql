-- Who established a stored trace's authenticity: "persist" when this node verified the
-- signatures itself, "edge" when an upstream edge verifier had done it. Existing rows: persist.
ALTER TABLE zuzadezuz.trace_events
    ADD COLUMN IF NOT EXISTS verification_source TEXT NOT NULL DEFAULT 'persist'
        CHECK (verification_source IN ('persist', 'edge'));
