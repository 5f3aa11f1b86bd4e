-- Work items routed to agents under a standard operating procedure. Tickets cross occurrences.
-- created_at defaults to CURRENT_TIMESTAMP (YYYY-MM-DD HH:MM:SS, UTC).
CREATE TABLE IF NOT EXISTS zuzadezuz_tickets (
    ticket_id           TEXT PRIMARY KEY,
    sop                 TEXT NOT NULL,
    ticket_type         TEXT NOT NULL,
    status              TEXT NOT NULL
        CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked', 'deferred', 'completed',
                          'cancelled', 'failed')),
    priority            INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email               TEXT NOT NULL,
    user_identifier     TEXT,
    submitted_at        TEXT NOT NULL,
    deadline            TEXT,
    last_updated        TEXT NOT NULL,
    completed_at        TEXT,
    metadata            TEXT NOT NULL DEFAULT '{}',
    notes               TEXT,
    automated           INTEGER NOT NULL DEFAULT 0 CHECK (automated IN (0, 1)),
    correlation_id      TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at          TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS tickets_sop_status_recency
    ON zuzadezuz_tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_email_recency ON zuzadezuz_tickets (email, last_updated DESC);
CREATE INDEX IF NOT EXISTS tickets_due_deadline
    ON zuzadezuz_tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX IF NOT EXISTS tickets_correlation
    ON zuzadezuz_tickets (correlation_id) WHERE correlation_id IS NOT NULL;
