-- +migrate Up
CREATE TABLE IF NOT EXISTS domains (
    id         BIGSERIAL PRIMARY KEY,
    name       TEXT NOT NULL,
    active     BOOLEAN NOT NULL DEFAULT TRUE,
    mx_target  TEXT,
    relay_host TEXT,
    notes      TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- on the name as stored; the application stores names in lower case
    CONSTRAINT domains_name_lower_unique UNIQUE (name)
);

CREATE INDEX IF NOT EXISTS idx_domains_active ON domains (active) WHERE active;

CREATE TABLE IF NOT EXISTS audit_log (
    id         BIGSERIAL PRIMARY KEY,
    actor      TEXT NOT NULL,
    action     TEXT NOT NULL,
    subject    TEXT,
    detail     JSONB,
    node_id    TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_audit_log_created_at ON audit_log (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_log_subject ON audit_log (subject);

-- +migrate Down
DROP TABLE IF EXISTS audit_log;
DROP TABLE IF EXISTS domains;
