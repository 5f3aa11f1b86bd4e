-- Which live peers belong to an operator-chosen cohort label.
CREATE INDEX IF NOT EXISTS federation_peer_metadata_cohort_scope
    ON federation_peer_metadata (json_extract(policy_blob, '$.cohort_scope'))
    WHERE removed_at IS NULL AND policy_blob IS NOT NULL;
