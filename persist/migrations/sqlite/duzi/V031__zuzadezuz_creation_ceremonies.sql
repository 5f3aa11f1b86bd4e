-- History of which agent created which, with its human witness and signing warden authority.
CREATE TABLE IF NOT EXISTS zuzadezuz_creation_ceremonies (
    ceremony_id            TEXT PRIMARY KEY,
    "timestamp"            TEXT NOT NULL,
    creator_agent_id       TEXT NOT NULL,
    creator_human_id       TEXT NOT NULL,
    warden_authority_id    TEXT NOT NULL,
    new_agent_id           TEXT NOT NULL,
    new_agent_name         TEXT NOT NULL,
    new_agent_purpose      TEXT NOT NULL,
    new_agent_description  TEXT,
    creation_justification TEXT NOT NULL,
    -- JSON array kept as text, so callers get back exactly what they wrote.
    expected_capabilities  TEXT,
    ethical_considerations TEXT NOT NULL,
    template_profile_hash  TEXT,
    ceremony_status        TEXT NOT NULL
        CHECK (ceremony_status IN ('pending', 'in_progress', 'completed', 'failed', 'revoked'))
);

-- Not unique: a second ceremony for one agent is a re-creation attempt, kept beside the first.
CREATE INDEX IF NOT EXISTS creation_ceremonies_new_agent
    ON zuzadezuz_creation_ceremonies (new_agent_id);
CREATE INDEX IF NOT EXISTS creation_ceremonies_creator
    ON zuzadezuz_creation_ceremonies (creator_agent_id, "timestamp" DESC);
CREATE INDEX IF NOT EXISTS creation_ceremonies_wa
    ON zuzadezuz_creation_ceremonies (warden_authority_id, "timestamp" DESC);
CREATE INDEX IF NOT EXISTS creation_ceremonies_timeline
    ON zuzadezuz_creation_ceremonies ("timestamp" DESC);
