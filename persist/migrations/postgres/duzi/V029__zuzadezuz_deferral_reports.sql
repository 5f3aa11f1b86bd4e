-- Deferrals that a thought routes to a warden authority, keyed by the carrying message.
CREATE TABLE IF NOT EXISTS zuzadezuz.deferral_reports (
    message_id       TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL,
    thought_id       TEXT NOT NULL,
    package          JSONB,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    resolved_at      TIMESTAMPTZ,
    resolution_notes TEXT,
    CONSTRAINT deferral_reports_task_fk FOREIGN KEY (task_id)
        REFERENCES zuzadezuz.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT deferral_reports_thought_fk FOREIGN KEY (thought_id)
        REFERENCES zuzadezuz.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS deferral_reports_task ON zuzadezuz.deferral_reports (task_id);
CREATE INDEX IF NOT EXISTS deferral_reports_thought ON zuzadezuz.deferral_reports (thought_id);
CREATE INDEX IF NOT EXISTS deferral_reports_active
    ON zuzadezuz.deferral_reports (created_at DESC) WHERE resolved_at IS NULL;
