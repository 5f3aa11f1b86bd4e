-- One task per upstream-event correlation id within an occurrence: a second insert is refused,
-- and the agent returns the existing task instead of creating a duplicate. The member is
-- compared as a JSON value: a number 42 and a string "42" do not collide here.
CREATE UNIQUE INDEX IF NOT EXISTS tasks_correlation_id_unique
    ON zuzadezuz_tasks (agent_occurrence_id, json_extract(context_json, '$.correlation_id'))
    WHERE context_json IS NOT NULL AND json_extract(context_json, '$.correlation_id') IS NOT NULL;
