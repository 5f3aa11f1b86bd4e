-- The node's own observability events of the form hard_case:<kind>. The key is derived from the
-- kind, the target and the window, so a rescan never emits twice.
CREATE TABLE hard_case_events (
    event_id       TEXT PRIMARY KEY,
    kind           TEXT NOT NULL,
    target_key_id  TEXT,
    subject_key_id TEXT,
    detail         TEXT NOT NULL DEFAULT '{}',
    emitted_at     TEXT NOT NULL
);

CREATE INDEX hard_case_events_by_kind_time ON hard_case_events (kind, emitted_at);
CREATE INDEX hard_case_events_by_target ON hard_case_events (target_key_id);
