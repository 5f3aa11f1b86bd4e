-- Deleting a task deletes its thoughts. A foreign key cannot be changed in place, so the table
-- is rebuilt.
--
-- Scheduled tasks, deferral reports and feedback mappings refer to thoughts: dropping the table
-- orphans their rows (counted as deferred violations), and only inserting the thoughts again
-- under the final name settles that count. Hence the rows wait in a temporary table while the
-- table is dropped and created anew, instead of building the new table under another name and
-- renaming it (the count would stay up and the commit would fail on any database whose thoughts
-- are referred to).
PRAGMA defer_foreign_keys = ON;

CREATE TEMP TABLE zuzadezuz_thoughts_v035_rows AS SELECT * FROM zuzadezuz_thoughts;

DROP TABLE zuzadezuz_thoughts;

CREATE TABLE zuzadezuz_thoughts (
    thought_id          TEXT PRIMARY KEY,
    source_task_id      TEXT NOT NULL REFERENCES zuzadezuz_tasks (task_id) ON DELETE CASCADE,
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

INSERT INTO zuzadezuz_thoughts (
    thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
    round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id,
    final_action_json, agent_occurrence_id)
SELECT
    thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
    round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id,
    final_action_json, agent_occurrence_id
FROM temp.zuzadezuz_thoughts_v035_rows;

DROP TABLE temp.zuzadezuz_thoughts_v035_rows;

CREATE INDEX IF NOT EXISTS thoughts_task_recency
    ON zuzadezuz_thoughts (source_task_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_status_occurrence
    ON zuzadezuz_thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS thoughts_parent
    ON zuzadezuz_thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;
