-- A read-only role for analytical consumers. It cannot log in: an operator creates a login of
-- their own and grants this role to it. It may read the tables of the zuzadezuz schema (those
-- that exist now, and through default privileges those the migrating role creates later) and
-- nothing else: no other schema, no writes, no sequences or functions.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'zuzadezuz_reader') THEN
        BEGIN
            CREATE ROLE zuzadezuz_reader NOLOGIN;
        EXCEPTION WHEN duplicate_object OR unique_violation THEN
            -- Created meanwhile by a migration of another database of the same cluster.
            NULL;
        END;
    END IF;
END
$$;

GRANT USAGE ON SCHEMA zuzadezuz TO zuzadezuz_reader;
GRANT SELECT ON ALL TABLES IN SCHEMA zuzadezuz TO zuzadezuz_reader;
ALTER DEFAULT PRIVILEGES IN SCHEMA zuzadezuz GRANT SELECT ON TABLES TO zuzadezuz_reader;
