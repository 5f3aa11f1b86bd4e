-- Audit sequence numbers are unique per tenant, not globally: at most one grant per
-- (tenant, chain event). A database that already holds two such grants fails here visibly.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON federation_trust_grants (tenant_id, chain_event_id);
