-- One task per upstream-event correlation id within an occurrence: a second insert is refused,
-- and the agent returns the existing task instead of creating a duplicate.
CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON zuzadezuz.tasks (agent_occurrence_id, (context_json->>'correlation_id'))
    WHERE context_json IS NOT NULL AND (context_json->>'correlation_id') IS NOT NULL;
