-- Turns the two event tables back from TimescaleDB hypertables into plain tables, keeping
-- their columns, defaults, checks, identity sequences, primary keys, indexes (under their own
-- names) and every row. Runs inside the migration's transaction: all or nothing, and it
-- rewrites each table at once. Without TimescaleDB, or for a table that is not a hypertable,
-- nothing changes.
DO $$
DECLARE
    t        TEXT;
    id_col   TEXT;
    old_name TEXT;
    seq      TEXT;
    pk_def   TEXT;
    idx_defs TEXT[];
    idx_def  TEXT;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb') THEN
        RAISE NOTICE 'V082: timescaledb absent — trace_events/trace_llm_calls already plain tables (no-op).';
        RETURN;
    END IF;

    FOREACH t IN ARRAY ARRAY['trace_events', 'trace_llm_calls'] LOOP
        IF NOT EXISTS (SELECT 1 FROM timescaledb_information.hypertables
                       WHERE hypertable_schema = 'zuzadezuz' AND hypertable_name = t) THEN
            RAISE NOTICE 'V082: zuzadezuz.% is not a hypertable — no-op.', t;
            CONTINUE;
        END IF;

        RAISE WARNING 'V082: converting hypertable zuzadezuz.% to a plain table (rewrites every row)', t;
        id_col := CASE t WHEN 'trace_events' THEN 'event_id' ELSE 'call_id' END;
        old_name := t || '__ht_old';

        -- Keep the definitions of the primary key and of every other index before the rename.
        SELECT pg_get_constraintdef(c.oid) INTO pk_def
        FROM pg_constraint c
        WHERE c.conrelid = format('zuzadezuz.%I', t)::regclass AND c.contype = 'p';
        SELECT COALESCE(array_agg(pg_get_indexdef(i.indexrelid)), ARRAY[]::TEXT[]) INTO idx_defs
        FROM pg_index i
        WHERE i.indrelid = format('zuzadezuz.%I', t)::regclass AND NOT i.indisprimary;
        seq := pg_get_serial_sequence(format('zuzadezuz.%I', t), id_col);

        EXECUTE format('ALTER TABLE zuzadezuz.%I RENAME TO %I', t, old_name);
        EXECUTE format('CREATE TABLE zuzadezuz.%I (LIKE zuzadezuz.%I INCLUDING DEFAULTS INCLUDING CONSTRAINTS '
                       'INCLUDING STORAGE INCLUDING COMMENTS)', t, old_name);
        EXECUTE format('INSERT INTO zuzadezuz.%I SELECT * FROM zuzadezuz.%I', t, old_name);
        -- The identity sequence moves to the new table, so dropping the old one keeps it.
        IF seq IS NOT NULL THEN
            EXECUTE format('ALTER SEQUENCE %s OWNED BY zuzadezuz.%I.%I', seq, t, id_col);
        END IF;
        EXECUTE format('DROP TABLE zuzadezuz.%I CASCADE', old_name);

        IF pk_def IS NOT NULL THEN
            EXECUTE format('ALTER TABLE zuzadezuz.%I ADD CONSTRAINT %I %s', t, t || '_pkey', pk_def);
        END IF;
        FOREACH idx_def IN ARRAY idx_defs LOOP
            EXECUTE idx_def;
        END LOOP;

        RAISE WARNING 'V082: zuzadezuz.% is now a plain table', t;
    END LOOP;
END
$$;
