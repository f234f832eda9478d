-- +migrate Up
CREATE TABLE IF NOT EXISTS mail_sender_filters (
    id          BIGSERIAL PRIMARY KEY,
    domain_id   BIGINT REFERENCES domains (id) ON DELETE CASCADE,
    list_type   TEXT NOT NULL CHECK (list_type IN ('whitelist', 'blacklist')),
    match_type  TEXT NOT NULL CHECK (match_type IN ('sender', 'sender_domain', 'ip')),
    value       TEXT NOT NULL,
    action      TEXT NOT NULL DEFAULT 'reject'
                CHECK (action IN ('accept', 'reject', 'quarantine', 'tag', 'greylist')),
    description TEXT,
    active      BOOLEAN NOT NULL DEFAULT TRUE,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_sender_filters_domain ON mail_sender_filters (domain_id);
CREATE INDEX IF NOT EXISTS idx_sender_filters_type ON mail_sender_filters (list_type, match_type);
CREATE INDEX IF NOT EXISTS idx_sender_filters_active ON mail_sender_filters (active) WHERE active;

CREATE TABLE IF NOT EXISTS mail_content_filters (
    id           BIGSERIAL PRIMARY KEY,
    scope        TEXT NOT NULL DEFAULT 'global' CHECK (scope IN ('global', 'domain', 'user')),
    domain_id    BIGINT REFERENCES domains (id) ON DELETE CASCADE,
    user_email   TEXT,
    filter_type  TEXT NOT NULL
                 CHECK (filter_type IN ('body_keyword', 'subject_keyword', 'attachment_type',
                                        'attachment_name', 'header_match', 'sender')),
    match_mode   TEXT NOT NULL DEFAULT 'contains' CHECK (match_mode IN ('contains', 'regex', 'exact')),
    pattern      TEXT NOT NULL,
    action       TEXT NOT NULL DEFAULT 'quarantine'
                 CHECK (action IN ('reject', 'quarantine', 'discard', 'add_header', 'accept')),
    header_name  TEXT,
    header_value TEXT,
    priority     INT NOT NULL DEFAULT 100,
    description  TEXT,
    active       BOOLEAN NOT NULL DEFAULT TRUE,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- a user rule may also name the domain it came from
    CONSTRAINT chk_scope_context CHECK (
        (scope = 'global' AND domain_id IS NULL AND user_email IS NULL)
        OR (scope = 'domain' AND domain_id IS NOT NULL AND user_email IS NULL)
        OR (scope = 'user' AND user_email IS NOT NULL)
    )
);

CREATE INDEX IF NOT EXISTS idx_content_filters_scope ON mail_content_filters (scope);
CREATE INDEX IF NOT EXISTS idx_content_filters_domain ON mail_content_filters (domain_id)
    WHERE domain_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_content_filters_user ON mail_content_filters (lower(user_email))
    WHERE user_email IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_content_filters_prio ON mail_content_filters (priority ASC);
CREATE INDEX IF NOT EXISTS idx_content_filters_active ON mail_content_filters (active) WHERE active;

-- +migrate Down
DROP TABLE IF EXISTS mail_content_filters;
DROP TABLE IF EXISTS mail_sender_filters;
