-- Addresses at which an occurrence can be reached. Mutable and disposable: a stale address is
-- deleted and registered again, never revoked.
CREATE TABLE IF NOT EXISTS zuzadezuz.transport_destinations (
    occurrence_key_id TEXT NOT NULL REFERENCES zuzadezuz.federation_keys (key_id),
    transport_kind    TEXT NOT NULL,
    destination       TEXT NOT NULL,
    asserted_at       TIMESTAMPTZ NOT NULL,
    last_seen_at      TIMESTAMPTZ,
    PRIMARY KEY (occurrence_key_id, transport_kind, destination)
);

CREATE INDEX IF NOT EXISTS transport_destinations_by_occurrence
    ON zuzadezuz.transport_destinations (occurrence_key_id);
