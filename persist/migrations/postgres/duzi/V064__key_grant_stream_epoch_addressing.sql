-- Stream-addressed key grants: a grant names either a content hash or a stream and epoch.
ALTER TABLE kavrinode.contributions
    ADD COLUMN IF NOT EXISTS key_grant_stream_id TEXT,
    ADD COLUMN IF NOT EXISTS key_grant_stream_epoch BIGINT;

ALTER TABLE kavrinode.contributions
    DROP CONSTRAINT IF EXISTS contributions_key_grant_columns_match_subject_kind;
ALTER TABLE kavrinode.contributions
    ADD CONSTRAINT contributions_key_grant_columns_match_subject_kind
    CHECK ((subject_kind = 'key_grant'
            AND key_grant_recipient_key_id IS NOT NULL
            AND ((media_content_sha256 IS NOT NULL
                  AND key_grant_stream_id IS NULL AND key_grant_stream_epoch IS NULL)
                 OR (media_content_sha256 IS NULL
                     AND key_grant_stream_id IS NOT NULL AND key_grant_stream_epoch IS NOT NULL)))
           OR (subject_kind <> 'key_grant'
               AND key_grant_recipient_key_id IS NULL
               AND key_grant_stream_id IS NULL
               AND key_grant_stream_epoch IS NULL));

CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON kavrinode.contributions (key_grant_stream_id, key_grant_stream_epoch)
    WHERE key_grant_stream_id IS NOT NULL;
