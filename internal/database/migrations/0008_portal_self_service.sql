-- +migrate Up
ALTER TABLE mail_sender_filters ADD COLUMN IF NOT EXISTS user_email TEXT;

-- global: neither set; domain: only domain_id; user: only user_email
ALTER TABLE mail_sender_filters DROP CONSTRAINT IF EXISTS chk_sender_scope;
ALTER TABLE mail_sender_filters
    ADD CONSTRAINT chk_sender_scope CHECK (domain_id IS NULL OR user_email IS NULL);

CREATE INDEX IF NOT EXISTS idx_sender_filters_user ON mail_sender_filters (lower(user_email))
    WHERE user_email IS NOT NULL;

CREATE TABLE IF NOT EXISTS portal_user_prefs (
    email            TEXT PRIMARY KEY,
    spam_threshold   DOUBLE PRECISION NOT NULL DEFAULT 0,
    reject_threshold DOUBLE PRECISION NOT NULL DEFAULT 0,
    greylist_off     BOOLEAN NOT NULL DEFAULT FALSE,
    digest_off       BOOLEAN NOT NULL DEFAULT FALSE,
    digest_interval  TEXT NOT NULL DEFAULT '',
    digest_send_time TEXT NOT NULL DEFAULT '',
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- +migrate Down
DROP TABLE IF EXISTS portal_user_prefs;
ALTER TABLE IF EXISTS mail_sender_filters DROP CONSTRAINT IF EXISTS chk_sender_scope;
DROP INDEX IF EXISTS idx_sender_filters_user;
ALTER TABLE IF EXISTS mail_sender_filters DROP COLUMN IF EXISTS user_email;
