-- Graph memory: typed nodes with JSON attributes in four scopes, and directed, labelled edges.
-- Times default to strftime('%Y-%m-%d %H:%M:%f', 'now'), the text of datetime('now', 'subsec')
-- (UTC, milliseconds); that modifier needs SQLite 3.42 and Debian 12 ships 3.40.
CREATE TABLE IF NOT EXISTS kavrigraph_nodes (
    node_id               TEXT NOT NULL,
    scope                 TEXT NOT NULL
        CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    node_type             TEXT NOT NULL,
    attributes            TEXT NOT NULL,
    version               INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by            TEXT NOT NULL,
    updated_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    created_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')),
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    persist_row_hash      TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS kavrigraph_nodes_type_scope ON kavrigraph_nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS kavrigraph_nodes_updated_at ON kavrigraph_nodes (updated_at);

-- No foreign keys to nodes: an edge may name a node that is not stored yet.
CREATE TABLE IF NOT EXISTS kavrigraph_edges (
    edge_id        TEXT PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope          TEXT NOT NULL
        CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship   TEXT NOT NULL,
    weight         REAL,
    attributes     TEXT NOT NULL DEFAULT '{}',
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))
);

CREATE INDEX IF NOT EXISTS kavrigraph_edges_source ON kavrigraph_edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS kavrigraph_edges_target ON kavrigraph_edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS kavrigraph_edges_relationship ON kavrigraph_edges (relationship);
