-- Symbols belong to one content unit, (content_id, corpus_kind): two units that share a content
-- id no longer overwrite, evict or count each other's symbols. Existing symbols take the corpus
-- kind of their content id's only manifest; those whose content id has no manifest, or several,
-- cannot be told apart and are dropped (symbols are evictable; manifests stay).
ALTER TABLE zuzadezuz.content_symbols ADD COLUMN corpus_kind TEXT;

UPDATE zuzadezuz.content_symbols s
SET corpus_kind = m.corpus_kind
FROM zuzadezuz.content_manifest m
WHERE m.content_id = s.content_id
  AND (SELECT COUNT(*) FROM zuzadezuz.content_manifest o WHERE o.content_id = s.content_id) = 1;

DELETE FROM zuzadezuz.content_symbols WHERE corpus_kind IS NULL;

ALTER TABLE zuzadezuz.content_symbols ALTER COLUMN corpus_kind SET NOT NULL;
ALTER TABLE zuzadezuz.content_symbols DROP CONSTRAINT content_symbols_pkey;
ALTER TABLE zuzadezuz.content_symbols ADD PRIMARY KEY (content_id, corpus_kind, symbol_id);

DROP INDEX IF EXISTS zuzadezuz.content_symbols_evict;
CREATE INDEX content_symbols_evict ON zuzadezuz.content_symbols (content_id, corpus_kind, retention_priority);
