-- +migrate Up
ALTER TABLE domains
    ADD COLUMN IF NOT EXISTS imap_auth_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS imap_host         TEXT,
    ADD COLUMN IF NOT EXISTS imap_port         INT NOT NULL DEFAULT 993,
    ADD COLUMN IF NOT EXISTS imap_tls          BOOLEAN NOT NULL DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS imap_skip_verify  BOOLEAN NOT NULL DEFAULT FALSE;

CREATE INDEX IF NOT EXISTS idx_quarantine_recipient_lower ON quarantine_messages (lower(recipient));

CREATE TABLE IF NOT EXISTS portal_digest_tokens (
    id         BIGSERIAL PRIMARY KEY,
    token_hash TEXT NOT NULL UNIQUE,
    email      TEXT NOT NULL,
    action     TEXT NOT NULL,
    entry_id   BIGINT,
    used_at    TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_digest_tokens_email ON portal_digest_tokens (email);

CREATE TABLE IF NOT EXISTS portal_digest_aliases (
    id                 BIGSERIAL PRIMARY KEY,
    primary_email      TEXT NOT NULL,
    alias_email        TEXT NOT NULL,
    confirmed          BOOLEAN NOT NULL DEFAULT FALSE,
    confirmation_token TEXT,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    confirmed_at       TIMESTAMPTZ,
    CONSTRAINT portal_digest_aliases_pair_unique UNIQUE (primary_email, alias_email)
);

CREATE INDEX IF NOT EXISTS idx_digest_aliases_primary ON portal_digest_aliases (lower(primary_email));
CREATE INDEX IF NOT EXISTS idx_digest_aliases_alias ON portal_digest_aliases (lower(alias_email));

-- +migrate Down
DROP TABLE IF EXISTS portal_digest_aliases;
DROP TABLE IF EXISTS portal_digest_tokens;
DROP INDEX IF EXISTS idx_quarantine_recipient_lower;
ALTER TABLE IF EXISTS domains
    DROP COLUMN IF EXISTS imap_skip_verify,
    DROP COLUMN IF EXISTS imap_tls,
    DROP COLUMN IF EXISTS imap_port,
    DROP COLUMN IF EXISTS imap_host,
    DROP COLUMN IF EXISTS imap_auth_enabled;
