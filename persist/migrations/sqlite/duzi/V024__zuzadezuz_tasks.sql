-- Agents' tasks. Foreign keys are checked at the end of each statement: writers insert parents
-- first or defer the checks for their own transaction.
CREATE TABLE IF NOT EXISTS zuzadezuz_tasks (
    task_id                TEXT PRIMARY KEY,
    channel_id             TEXT NOT NULL,
    description            TEXT NOT NULL,
    status                 TEXT NOT NULL
        CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred')),
    priority               INTEGER NOT NULL DEFAULT 0,
    created_at             TEXT NOT NULL,
    updated_at             TEXT NOT NULL,
    parent_task_id         TEXT REFERENCES zuzadezuz_tasks (task_id),
    context_json           TEXT,
    outcome_json           TEXT,
    retry_count            INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
    signed_by              TEXT,
    signature              TEXT,
    signed_at              TEXT,
    updated_info_available INTEGER NOT NULL DEFAULT 0,
    updated_info_content   TEXT,
    agent_occurrence_id    TEXT NOT NULL DEFAULT 'default',
    images_json            TEXT
);

CREATE INDEX IF NOT EXISTS tasks_status_occurrence
    ON zuzadezuz_tasks (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_channel ON zuzadezuz_tasks (channel_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_parent
    ON zuzadezuz_tasks (parent_task_id) WHERE parent_task_id IS NOT NULL;
