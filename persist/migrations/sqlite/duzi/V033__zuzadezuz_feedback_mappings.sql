-- Ties an inbound feedback message to the thought it was resolved against. Feedback may arrive
-- before any thought is resolved against it, so the target is optional.
-- created_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS zuzadezuz_feedback_mappings (
    feedback_id       TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT REFERENCES zuzadezuz_thoughts (thought_id),
    feedback_type     TEXT,
    created_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS feedback_mappings_thought
    ON zuzadezuz_feedback_mappings (target_thought_id) WHERE target_thought_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_source_message
    ON zuzadezuz_feedback_mappings (source_message_id) WHERE source_message_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS feedback_mappings_type_recent
    ON zuzadezuz_feedback_mappings (feedback_type, created_at DESC) WHERE feedback_type IS NOT NULL;
