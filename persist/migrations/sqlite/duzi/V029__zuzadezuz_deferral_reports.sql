-- Deferrals that a thought routes to a warden authority, keyed by the carrying message.
-- created_at defaults to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of
-- datetime('now', 'subsec'); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS zuzadezuz_deferral_reports (
    message_id       TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL REFERENCES zuzadezuz_tasks (task_id),
    thought_id       TEXT NOT NULL REFERENCES zuzadezuz_thoughts (thought_id),
    package          TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    resolved_at      TEXT,
    resolution_notes TEXT
);

CREATE INDEX IF NOT EXISTS deferral_reports_task ON zuzadezuz_deferral_reports (task_id);
CREATE INDEX IF NOT EXISTS deferral_reports_thought ON zuzadezuz_deferral_reports (thought_id);
CREATE INDEX IF NOT EXISTS deferral_reports_active
    ON zuzadezuz_deferral_reports (created_at DESC) WHERE resolved_at IS NULL;
