-- Symbols belong to one content unit, (content_id, corpus_kind): two units that share a content
-- id no longer overwrite, evict or count each other's symbols. Existing symbols take the corpus
-- kind of their content id's only manifest; those whose content id has no manifest, or several,
-- cannot be told apart and are dropped (symbols are evictable; manifests stay).
CREATE TABLE content_symbols_by_unit (
    content_id         TEXT NOT NULL,
    corpus_kind        TEXT NOT NULL,
    symbol_id          INTEGER NOT NULL,
    retention_priority INTEGER NOT NULL,
    symbol_bytes       BLOB NOT NULL,
    PRIMARY KEY (content_id, corpus_kind, symbol_id)
);

INSERT INTO content_symbols_by_unit (content_id, corpus_kind, symbol_id, retention_priority, symbol_bytes)
SELECT s.content_id, m.corpus_kind, s.symbol_id, s.retention_priority, s.symbol_bytes
FROM content_symbols s
JOIN content_manifest m ON m.content_id = s.content_id
WHERE (SELECT COUNT(*) FROM content_manifest o WHERE o.content_id = s.content_id) = 1;

DROP TABLE content_symbols;
ALTER TABLE content_symbols_by_unit RENAME TO content_symbols;

CREATE INDEX content_symbols_evict ON content_symbols (content_id, corpus_kind, retention_priority);
