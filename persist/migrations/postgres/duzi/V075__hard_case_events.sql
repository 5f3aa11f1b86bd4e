-- The node's own observability events of the form hard_case:<kind>. The key is derived from the
-- kind, the target and the window, so a rescan never emits twice.
CREATE TABLE IF NOT EXISTS zuzadezuz.hard_case_events (
    event_id       TEXT PRIMARY KEY,
    kind           TEXT NOT NULL,
    target_key_id  TEXT,
    subject_key_id TEXT,
    detail         JSONB NOT NULL DEFAULT '{}'::jsonb,
    emitted_at     TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS hard_case_events_by_kind_time
    ON zuzadezuz.hard_case_events (kind, emitted_at);
CREATE INDEX IF NOT EXISTS hard_case_events_by_target
    ON zuzadezuz.hard_case_events (target_key_id);
