-- +migrate Up
-- When the pending confirmation link was mailed; links older than 7 days
-- no longer confirm.
ALTER TABLE portal_digest_aliases ADD COLUMN IF NOT EXISTS confirmation_sent_at TIMESTAMPTZ;

-- Links mailed before this column existed get their 7 days from now.
UPDATE portal_digest_aliases SET confirmation_sent_at = now()
    WHERE confirmation_token IS NOT NULL AND confirmation_sent_at IS NULL;

-- +migrate Down
ALTER TABLE IF EXISTS portal_digest_aliases DROP COLUMN IF EXISTS confirmation_sent_at;
