-- Ties an inbound feedback message to the thought it was resolved against. Feedback may arrive
-- before any thought is resolved against it, so the target is optional.
CREATE TABLE IF NOT EXISTS zuzadezuz.feedback_mappings (
    feedback_id       TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type     TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT feedback_mappings_target_thought_fk FOREIGN KEY (target_thought_id)
        REFERENCES zuzadezuz.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON zuzadezuz.feedback_mappings (target_thought_id) WHERE target_thought_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON zuzadezuz.feedback_mappings (source_message_id) WHERE source_message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON zuzadezuz.feedback_mappings (feedback_type, created_at DESC) WHERE feedback_type IS NOT NULL;
