-- +migrate Up
CREATE TABLE IF NOT EXISTS quarantine_messages (
    id           BIGSERIAL PRIMARY KEY,
    domain_id    BIGINT REFERENCES domains (id) ON DELETE SET NULL,
    blob_id      TEXT NOT NULL UNIQUE,
    received_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    sender       TEXT NOT NULL,
    recipient    TEXT NOT NULL,
    subject      TEXT,
    rspamd_score DOUBLE PRECISION,
    reason       TEXT,
    size_bytes   BIGINT NOT NULL DEFAULT 0,
    node_id      TEXT NOT NULL,
    status       TEXT NOT NULL DEFAULT 'quarantined',
    released_at  TIMESTAMPTZ,
    released_by  TEXT,
    discarded_at TIMESTAMPTZ,
    discarded_by TEXT
);

CREATE INDEX IF NOT EXISTS idx_quarantine_received ON quarantine_messages (received_at DESC);
CREATE INDEX IF NOT EXISTS idx_quarantine_status ON quarantine_messages (status);
CREATE INDEX IF NOT EXISTS idx_quarantine_recipient ON quarantine_messages (recipient);

-- +migrate Down
DROP TABLE IF EXISTS quarantine_messages;
