-- The thoughts that work on a task.
CREATE TABLE IF NOT EXISTS zuzadezuz_thoughts (
    thought_id          TEXT PRIMARY KEY,
    source_task_id      TEXT NOT NULL REFERENCES zuzadezuz_tasks (task_id),
    channel_id          TEXT,
    thought_type        TEXT NOT NULL DEFAULT 'standard',
    status              TEXT NOT NULL
        CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at          TEXT NOT NULL,
    updated_at          TEXT NOT NULL,
    round_number        INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content             TEXT NOT NULL,
    context_json        TEXT,
    thought_depth       INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json   TEXT,
    parent_thought_id   TEXT REFERENCES zuzadezuz_thoughts (thought_id),
    final_action_json   TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default'
);

CREATE INDEX IF NOT EXISTS thoughts_task_recency
    ON zuzadezuz_thoughts (source_task_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_status_occurrence
    ON zuzadezuz_thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_parent
    ON zuzadezuz_thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;
