-- +migrate Up
CREATE TABLE IF NOT EXISTS portal_digest_tracking (
    email            TEXT PRIMARY KEY,
    digest_last_sent TIMESTAMPTZ NOT NULL
);

-- +migrate Down
DROP TABLE IF EXISTS portal_digest_tracking;
