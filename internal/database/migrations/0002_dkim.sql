-- +migrate Up
CREATE TABLE IF NOT EXISTS dkim_keys (
    id              BIGSERIAL PRIMARY KEY,
    domain_id       BIGINT NOT NULL REFERENCES domains (id) ON DELETE CASCADE,
    selector        TEXT NOT NULL,
    algorithm       TEXT NOT NULL DEFAULT 'ed25519',
    private_key_pem TEXT NOT NULL,
    public_key_txt  TEXT NOT NULL,
    active          BOOLEAN NOT NULL DEFAULT TRUE,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    revoked_at      TIMESTAMPTZ,
    UNIQUE (domain_id, selector)
);

CREATE INDEX IF NOT EXISTS idx_dkim_keys_active ON dkim_keys (active) WHERE active;

-- +migrate Down
DROP TABLE IF EXISTS dkim_keys;
