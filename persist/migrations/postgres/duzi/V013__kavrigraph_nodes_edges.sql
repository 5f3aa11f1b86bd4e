-- Graph memory: typed nodes with JSON attributes in four scopes, and directed, labelled edges.
BEGIN;

CREATE SCHEMA IF NOT EXISTS kavrigraph;

CREATE TABLE IF NOT EXISTS kavrigraph.nodes (
    node_id               TEXT NOT NULL,
    scope                 TEXT NOT NULL
        CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type             TEXT NOT NULL,
    attributes            JSONB NOT NULL,
    version               INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by            TEXT NOT NULL,
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    persist_row_hash      TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS nodes_type_scope ON kavrigraph.nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS nodes_updated_at ON kavrigraph.nodes (updated_at);
CREATE INDEX IF NOT EXISTS nodes_attributes_gin ON kavrigraph.nodes USING GIN (attributes);

-- No foreign keys to nodes: an edge may name a node that is not stored yet.
CREATE TABLE IF NOT EXISTS kavrigraph.edges (
    edge_id        UUID PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope          TEXT NOT NULL
        CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship   TEXT NOT NULL,
    weight         DOUBLE PRECISION,
    attributes     JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS edges_source ON kavrigraph.edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_target ON kavrigraph.edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_relationship ON kavrigraph.edges (relationship);

COMMIT;
