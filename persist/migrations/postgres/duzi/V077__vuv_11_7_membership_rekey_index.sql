-- The distinct encrypted blobs that a set of recipients holds grants for within one scope.
CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_scope_recipient
    ON zuzadezuz.federation_blob_key_grants (cohort_scope, recipient_key_id);
